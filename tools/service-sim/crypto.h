// Small cryptographic helpers of the simulated service: random identifiers, Base64 forms,
// SHA-256 and the RS256 key that signs its ID tokens.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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

// The RSA keys of the identity realm, made fresh at start (or restored), and compact RS256 JWS
// signing with the newest of them. Not thread-safe: callers hold the service's lock.
class TokenSigner {
 public:
  TokenSigner();
  ~TokenSigner();
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  // The realm's key set: each RSA signing key with kid, kty, use, alg, n and e.
  nlohmann::json keySet() const;
  // A compact JWS of `claims` with header {"alg":"RS256","kid":...,"typ":"JWT"}, signed with
  // the newest key, or with a key outside the key set when `foreign`. A non-empty `kid` is
  // written in place of the signing key's.
  std::string sign(const nlohmann::json& claims, bool foreign = false,
                   const std::string& kid = "") const;
  // The claims of a token signed with one of the set's keys, or null when no signature
  // verifies or the token is malformed. Expiry is not checked.
  nlohmann::json verify(const std::string& token) const;

  // Adds a new key with a new kid, which signs from now on; the older keys stay in the set.
  void rotate();
  // Drops every key but the newest from the set.
  void dropOldKeys();
  std::vector<std::string> kids() const;

  // The keys as PKCS#8 PEM text, oldest first, and back; restore() throws std::runtime_error
  // for text that holds no RSA key.
  std::vector<std::string> exportKeys() const;
  void restore(const std::vector<std::string>& pems);

 private:
  struct Key {
    EVP_PKEY* pkey;
    std::string kid;
  };
  static Key makeKey(EVP_PKEY* pkey);
  void clear();

  std::vector<Key> keys_;
  mutable EVP_PKEY* foreign_ = nullptr;  // made when first needed
};

}  // namespace vz::sim
