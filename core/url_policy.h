// The allow-list of where the client may talk to: every request that leaves the application
// passes `URLPolicy::isAPIURL` or `URLPolicy::isIdentityURL` (direct) or `URLPolicy::allows`
// (relayed through the tunnel or sent over the control transport).
#pragma once

#include <string_view>

#include "core/url.h"
#include "core/url_request.h"

namespace vz {

namespace URLPolicy {

/// Largest body, in bytes (inclusive), of a request that `allows` accepts.
inline constexpr std::size_t kMaxBodyBytes = 32'768;

/// An https URL on the API host (port absent or 443, no user, password or fragment) whose
/// decoded path lies under "/api/v1/", holds no "/admin/" and no "." or ".." segment.
bool isAPIURL(const URL& url);

/// An https URL on the identity host (port absent or 443, no user, password or fragment) whose
/// decoded path lies under "/realms/tavixvpn/" and holds no "." or ".." segment.
bool isIdentityURL(const URL& url);

/// Whether a request may be relayed: queries only on API URLs, a body of at most
/// `kMaxBodyBytes`, and a method and path from the fixed table of identity and API calls.
bool allows(const URLRequest& request);

}  // namespace URLPolicy

/// A canonical dotted-quad IPv4 address: four decimal parts 0...255, no leading zero, sign or
/// blank.
bool isIPv4Literal(std::string_view text);

}  // namespace vz
