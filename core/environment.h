// The built-in addresses and identifiers of the one service the client serves. The three host
// names are build settings; everything else is fixed.
#pragma once

#include <string>
#include <vector>

#include "core/url.h"

namespace vz {

namespace Environment {

/// The API host (build setting VZ_API_HOST).
const std::string& apiHost();
/// The identity host (build setting VZ_IDENTITY_HOST).
const std::string& identityHost();
/// "https://" + the API host: no port, no path, no trailing slash.
const URL& apiBaseURL();
/// "https://" + the identity host + "/realms/tavixvpn": the expected OpenID Connect issuer.
const std::string& identityIssuer();
/// "https://" + the website host (build setting VZ_WEBSITE_HOST): no port, no path.
const URL& websiteURL();
/// "http://127.0.0.1:43821/callback": the loopback redirect of the browser sign-in.
const URL& redirectURI();
/// "tavixvpn-desktop": the public OAuth client (there is no client secret).
const std::string& clientID();
/// "zez.uviduvureda.zivud.tunnel": the packet-tunnel provider's bundle identifier.
const std::string& tunnelBundleIdentifier();

}  // namespace Environment

/// The hosts the control transport may reach, in this order: the API host, the identity host.
const std::vector<std::string>& controlHosts();

}  // namespace vz
