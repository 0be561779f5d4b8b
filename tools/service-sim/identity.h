// The simulated identity server (realm "/realms/tavixvpn/") and the public website: discovery,
// key set, token endpoint (password, refresh-token and authorization-code grants), the
// registration page of the browser flow, the end-session page and the account pages.
#pragma once

#include <httplib.h>

#include <optional>

#include "tools/service-sim/crypto.h"
#include "tools/service-sim/http.h"
#include "tools/service-sim/state.h"

namespace vz::sim {

// Answers a request to the identity host, or nothing when the realm does not define it.
std::optional<Reply> handleIdentity(State& state, const TokenSigner& signer,
                                    const httplib::Request& request);

// Answers a request to the website host, or nothing for an unknown page.
std::optional<Reply> handleWebsite(const httplib::Request& request);

// A token reply as the token endpoint gives it, for a new session of `account` with `scope`
// (also used by the control API to sign a test in without the identity flow). It holds an ID
// token only when the scope includes "openid".
json grantTokens(State& state, const TokenSigner& signer, const Account& account,
                 const std::string& nonce, const std::string& scope = "openid profile email");

}  // namespace vz::sim
