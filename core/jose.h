// The few JOSE operations the identity-token check needs, written on OpenSSL 3: base64url,
// compact JWS parsing, an RSA public key from a JWK's modulus and exponent, and RS256
// verification. Errors say what failed and never carry token or key material.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/types.h"

namespace vz {

/// A token text that is not a compact JWS with a JSON object header carrying "alg".
class JWSParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An RSA public key that cannot be built from a JWK's "n" and "e".
class JWKKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A JWS signature that does not verify with the given key.
class JWSSignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace JOSE {

/// Decodes base64url text: "-" and "_" read as "+" and "/", missing "=" padding is restored.
/// None for any other character, misplaced padding or an impossible length.
std::optional<Bytes> base64URLDecode(std::string_view text);

/// A compact JWS split into its parts; the signing input is kept exactly as received.
struct CompactJWS {
  nlohmann::json header;  // always an object with "alg"
  Bytes payload;
  Bytes signature;
  std::string signingInput;  // the first two segments joined by "."

  /// The header's "alg" (always a string).
  const std::string& algorithm() const;
  /// The header's "kid" when it is a string.
  std::optional<std::string> keyID() const;

  /// Exactly three "."-separated base64url segments, the first a JSON object with a string
  /// "alg". Throws `JWSParseError`.
  static CompactJWS parse(std::string_view token);
};

/// An RSA public key (OpenSSL EVP_PKEY).
class RSAPublicKey {
 public:
  /// Shortest modulus accepted, in bits.
  static constexpr int kMinRSAModulusBits = 2048;

  /// Builds the key from base64url big-endian unsigned "n" (modulus) and "e" (exponent).
  /// Throws `JWKKeyError` when either does not decode, is zero, the modulus is shorter than
  /// `kMinRSAModulusBits`, the exponent is even or below 3, or OpenSSL refuses the key.
  static RSAPublicKey fromJWK(std::string_view n, std::string_view e);

  EVP_PKEY* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  explicit RSAPublicKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

/// RSASSA-PKCS1-v1_5 with SHA-256 for one key; one verification per verifier.
class RS256Verifier {
 public:
  /// None when OpenSSL cannot set up the verification for this key.
  static std::optional<RS256Verifier> make(const RSAPublicKey& key);

  /// Checks the JWS's signature over its signing input; throws `JWSSignatureError` when it
  /// does not verify.
  void verify(const CompactJWS& jws);

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  explicit RS256Verifier(EVP_MD_CTX* context) : context_(context) {}
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace JOSE
}  // namespace vz
