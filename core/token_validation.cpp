/*
 * Verifies an ID token in two stages. verify parses the compact JWS, requires RS256 and a key id,
 * picks the matching RSA key from the JWK Set and checks the signature, and only then hands the
 * payload to validateClaims. validateClaims checks issuer, subject, times, audience, authorized
 * party, nonce and expected subject against the given clock. Every rule failure goes through
 * refuse, so the caller sees one invalidIdentity error whichever rule failed, while JSON and JOSE
 * errors pass through as their own types.
 */
#include "core/token_validation.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/client_error.h"
#include "core/environment.h"
#include "core/jose.h"
#include "core/json.h"

namespace vz::TokenValidation {
namespace {

// Marked noreturn so that selectKey and the checks below can end in it without a return value.
[[noreturn]] void refuse() { throw ClientError(ClientError::invalidIdentity); }

// The bytes are viewed as text without copying; a decoding failure leaves verify and
// validateClaims as a JSON error, not as invalidIdentity.
JSON::Value parseJSON(const Bytes& data) {
  return JSON::Decoder::parse(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Present and a string; a member whose value is null is present but not a string.
const std::string* stringMember(const JSON::Value& object, const char* name) {
  // The returned pointer refers into `object`, so it is valid only while that JSON value lives;
  // validateClaims copies the subject before it returns.
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

bool hasStringValue(const JSON::Value& object, const char* name, std::string_view expected) {
  const std::string* value = stringMember(object, name);
  return value && *value == expected;
}

// Integer and fractional claims both read as double; a string such as "100" is not a number and
// reads as absent.
std::optional<double> numberMember(const JSON::Value& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// The first key of the token's kid whose type is RSA; entries of that kid with another or no
// "kty" are passed over.
const JSON::Value& selectKey(const JSON::Value& keys, const std::string& kid) {
  for (const JSON::Value& entry : keys) {
    const std::string* entryKid = stringMember(entry, "kid");
    const std::string* kty = stringMember(entry, "kty");
    if (entryKid && *entryKid == kid && kty && *kty == "RSA") return entry;
  }
  refuse();
}

}  // namespace

VerifiedIdentity verify(std::string_view idToken, const Bytes& keySet,
                        const std::optional<std::string>& expectedNonce,
                        const std::optional<std::string>& expectedSubject, Date now) {
  const JOSE::CompactJWS jws = JOSE::CompactJWS::parse(idToken);

  // Any header algorithm other than RS256 is refused before the key set is parsed, so a malformed
  // key set cannot hide this refusal.
  if (jws.algorithm() != "RS256") refuse();
  const std::optional<std::string> kid = jws.keyID();
  if (!kid) refuse();

  const JSON::Value document = parseJSON(keySet);
  // The whole key set is refused if it is not an object, lacks a "keys" array, or holds any
  // non-object entry, even when the entry for this kid is well formed.
  if (!document.is_object()) refuse();
  const auto keys = document.find("keys");
  if (keys == document.end() || !keys->is_array()) refuse();
  for (const JSON::Value& entry : *keys) {
    if (!entry.is_object()) refuse();
  }

  // Only the chosen entry is checked; a later entry is never tried instead.
  const JSON::Value& key = selectKey(*keys, *kid);
  // "use" and "alg" are optional, but when present they must be exactly "sig" and "RS256"; a
  // member set to null counts as present and not a string, so the token is refused.
  if (key.contains("use") && !hasStringValue(key, "use", "sig")) refuse();
  if (key.contains("alg") && !hasStringValue(key, "alg", "RS256")) refuse();
  const std::string* n = stringMember(key, "n");
  const std::string* e = stringMember(key, "e");
  if (!n || !e) refuse();

  // Building the key from "n" and "e" can throw JWKKeyError; when make yields no verifier, the
  // token is refused as invalidIdentity.
  const JOSE::RSAPublicKey publicKey = JOSE::RSAPublicKey::fromJWK(*n, *e);
  std::optional<JOSE::RS256Verifier> verifier = JOSE::RS256Verifier::make(publicKey);
  if (!verifier) refuse();
  // verify throws JWSSignatureError on a bad signature, so the claims are read only from a payload
  // whose signature matched.
  verifier->verify(jws);

  auto [subject, sessionID] = validateClaims(jws.payload, expectedNonce, expectedSubject, now);
  return VerifiedIdentity{std::move(subject), std::move(sessionID)};
}

std::pair<std::string, std::optional<std::string>> validateClaims(
    const Bytes& payload, const std::optional<std::string>& expectedNonce,
    const std::optional<std::string>& expectedSubject, Date now) {
  const JSON::Value claims = parseJSON(payload);
  if (!claims.is_object() || claims.empty()) refuse();
  // Claim times are seconds since the epoch and are compared as doubles against `now` in the same
  // unit.
  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const std::string& clientID = Environment::clientID();

  const std::string* issuer = stringMember(claims, "iss");
  if (!issuer || *issuer != Environment::identityIssuer()) refuse();

  const std::string* subject = stringMember(claims, "sub");
  if (!subject || subject->empty()) refuse();

  const std::optional<double> expires = numberMember(claims, "exp");
  // exp must lie strictly after now; an exp equal to now is refused.
  if (!expires || !(*expires > nowSeconds)) refuse();

  const std::optional<double> issuedAt = numberMember(claims, "iat");
  // iat is required and may lie up to 60 s ahead of now. With now at 1000, an iat of 1060 passes
  // and 1061 is refused.
  if (!issuedAt || !(*issuedAt <= nowSeconds + 60)) refuse();

  // aud may be one string or an array of strings. An array with any non-string entry is emptied,
  // and a missing aud leaves the list empty, so both fail the client id check below.
  std::vector<std::string> audience;
  if (const auto aud = claims.find("aud"); aud != claims.end()) {
    if (aud->is_string()) {
      audience.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const JSON::Value& entry : *aud) {
        if (!entry.is_string()) {
          audience.clear();
          break;
        }
        audience.push_back(entry.get<std::string>());
      }
    }
  }
  if (std::find(audience.begin(), audience.end(), clientID) == audience.end()) refuse();

  // azp is required once aud names two or more parties. When present it must equal the client id
  // whatever the audience count, and an azp that is not a string is refused.
  const bool hasAuthorizedParty = claims.contains("azp");
  if (audience.size() >= 2 && !hasAuthorizedParty) refuse();
  if (hasAuthorizedParty) {
    const std::string* authorizedParty = stringMember(claims, "azp");
    if (!authorizedParty || *authorizedParty != clientID) refuse();
  }

  // The nonce is compared only when the caller expects one; otherwise a token carrying any nonce
  // is accepted.
  if (expectedNonce) {
    const std::string* nonce = stringMember(claims, "nonce");
    if (!nonce || *nonce != *expectedNonce) refuse();
  }

  // When a subject is expected, the token's "sub" must equal it exactly.
  if (expectedSubject && *subject != *expectedSubject) refuse();

  // nbf is optional; a value equal to now passes and a later one is refused.
  if (const std::optional<double> notBefore = numberMember(claims, "nbf")) {
    if (*notBefore > nowSeconds) refuse();
  }

  // A sid that is missing or not a string yields no session id rather than a refusal.
  const std::string* sessionID = stringMember(claims, "sid");
  return {*subject, sessionID ? std::optional<std::string>(*sessionID) : std::nullopt};
}

}  // namespace vz::TokenValidation
