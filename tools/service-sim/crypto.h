// Small cryptographic helpers of the simulated service: random identifiers, Base64 forms,
// SHA-256 and the RS256 key that signs its ID tokens.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace vz::sim {

// `count` bytes from OpenSSL's secure random source. Throws std::runtime_error on failure.
std::string randomBytes(size_t count);
// A random version-4 UUID in lower-case canonical text.
std::string newUUID();
// 32 random bytes as unpadded base64url: opaque tokens, codes and session ids.
std::string newToken();

std::string base64(const std::string& bytes);
std::string base64url(const std::string& bytes);  // without padding
// Strict standard Base64 (padding required, no whitespace); nothing when the text is not.
std::optional<std::string> decodeBase64(const std::string& text);
std::string sha256(const std::string& bytes);  // the raw 32-byte digest

// The RSA key of the identity realm, made fresh at start, and compact RS256 JWS signing with it.
class TokenSigner {
 public:
  TokenSigner();
  ~TokenSigner();
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  // The realm's key set: one RSA signing key with kid, kty, use, alg, n and e.
  nlohmann::json keySet() const;
  // A compact JWS of `claims` with header {"alg":"RS256","kid":...,"typ":"JWT"}.
  std::string sign(const nlohmann::json& claims) const;
  // The claims of a token this signer made, or null when the signature does not verify or
  // the token is malformed. Expiry is not checked.
  nlohmann::json verify(const std::string& token) const;

 private:
  EVP_PKEY* key_;
  std::string kid_;
};

}  // namespace vz::sim
