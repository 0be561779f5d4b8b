// Decides whether an OpenID Connect ID token from the identity server may be trusted, and whose
// it is: an RS256 signature by a key of the server's key set, then the claims against the
// built-in issuer and client id. Pure and synchronous; the clock is only the time it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/types.h"

namespace vz {

/// Who a verified ID token speaks for.
struct VerifiedIdentity {
  std::string subject;                   // "sub", never empty
  std::optional<std::string> sessionID;  // "sid" when it is a string

  friend bool operator==(const VerifiedIdentity&, const VerifiedIdentity&) = default;
};

namespace TokenValidation {

/// Verifies the compact `idToken` against the JWK Set document `keySet` and returns its
/// identity. Rule failures throw `ClientError::invalidIdentity`. Passed on as their own types:
/// `JWSParseError` (token not a compact JWS), `JSONDecodingError` (key set or payload not JSON),
/// `JWKKeyError` (key not buildable from "n" and "e", or too weak to trust), `JWSSignatureError`
/// (bad signature).
/// The algorithm is checked before the key set is read.
VerifiedIdentity verify(std::string_view idToken, const Bytes& keySet,
                        const std::optional<std::string>& expectedNonce,
                        const std::optional<std::string>& expectedSubject, Date now);

/// Checks a verified token's payload and returns its subject and session id. Not JSON throws
/// `JSONDecodingError`; every rule failure `ClientError::invalidIdentity`. Never call it on a
/// payload whose signature has not been checked.
std::pair<std::string, std::optional<std::string>> validateClaims(
    const Bytes& payload, const std::optional<std::string>& expectedNonce,
    const std::optional<std::string>& expectedSubject, Date now);

}  // namespace TokenValidation
}  // namespace vz
