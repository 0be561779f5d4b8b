/*
 * Implements the JOSE helpers on OpenSSL 3's EVP and parameter-builder APIs. CompactJWS::parse
 * splits a token and decodes its segments through base64URLDecode, which reuses the standard
 * base64 decoder of core/json. RSAPublicKey::fromJWK builds a key from two decoded big-endian
 * integers, RS256Verifier::make binds a SHA-256 verify context to that key, and verify checks the
 * signature over the kept signing input. Each OpenSSL handle is owned by a unique_ptr with its own
 * deleter, and each OpenSSL failure path clears the thread's error queue before reporting.
 */
#include "core/jose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <vector>

#include "core/json.h"

namespace vz::JOSE {
namespace {

// Deleters that let unique_ptr release each OpenSSL object with its matching free function, so a
// throw from failKey leaves nothing allocated.
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// A failed OpenSSL call leaves entries on the thread's error queue; other OpenSSL users on the
// thread (the TLS transport) must not find them later.
[[noreturn]] void failKey(const char* what) {
  ERR_clear_error();
  throw JWKKeyError(what);
}

// Reads a JWK integer as big-endian unsigned bytes; undecodable or empty text and a value of zero
// are refused, while leading zero bytes are accepted because they do not change the number.
std::unique_ptr<BIGNUM, BignumFree> unsignedInteger(std::string_view base64url, const char* what) {
  const auto bytes = base64URLDecode(base64url);
  if (!bytes || bytes->empty()) failKey(what);
  std::unique_ptr<BIGNUM, BignumFree> number(
      BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr));
  if (!number || BN_is_zero(number.get())) failKey(what);
  return number;
}

}  // namespace

std::optional<Bytes> base64URLDecode(std::string_view text) {
  // The URL-safe letters stand for the standard ones; the standard decoder does the rest.
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return JSON::decodeBase64(standard);
}

const std::string& CompactJWS::algorithm() const {
  return header.at("alg").get_ref<const std::string&>();
}

std::optional<std::string> CompactJWS::keyID() const {
  // A "kid" that is present but not a string counts as absent.
  const auto kid = header.find("kid");
  if (kid == header.end() || !kid->is_string()) return std::nullopt;
  return kid->get<std::string>();
}

CompactJWS CompactJWS::parse(std::string_view token) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = token.find('.', start);
    // The last segment runs to the end of the token; "a..c" yields three segments with an empty
    // middle one, and "a.b" only two.
    segments.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (segments.size() != 3) throw JWSParseError("token is not three base64url segments");

  const auto header = base64URLDecode(segments[0]);
  auto payload = base64URLDecode(segments[1]);
  // An empty segment decodes to empty bytes and passes here; an empty signature is refused later
  // by verify.
  auto signature = base64URLDecode(segments[2]);
  if (!header || !payload || !signature) throw JWSParseError("token segment is not base64url");

  CompactJWS jws;
  try {
    jws.header = JSON::Decoder::parse(
        std::string_view(reinterpret_cast<const char*>(header->data()), header->size()));
  } catch (const JSONDecodingError&) {
    throw JWSParseError("token header is not JSON");
  }
  if (!jws.header.is_object()) throw JWSParseError("token header is not a JSON object");
  const auto alg = jws.header.find("alg");
  if (alg == jws.header.end() || !alg->is_string()) {
    throw JWSParseError("token header has no algorithm");
  }
  jws.payload = std::move(*payload);
  jws.signature = std::move(*signature);
  // Rebuilt from the raw token rather than re-encoded, so the verified bytes are exactly those
  // before the second dot.
  jws.signingInput = std::string(token.substr(0, segments[0].size() + 1 + segments[1].size()));
  return jws;
}

RSAPublicKey RSAPublicKey::fromJWK(std::string_view n, std::string_view e) {
  const auto modulus = unsignedInteger(n, "RSA modulus is not a base64url positive integer");
  const auto exponent = unsignedInteger(e, "RSA exponent is not a base64url positive integer");
  // Anyone can forge a signature for exponent 1, and a short modulus can be factored.
  if (BN_num_bits(modulus.get()) < kMinRSAModulusBits) failKey("RSA modulus is too short");
  // Requiring odd and not one leaves 3 as the smallest exponent accepted.
  if (!BN_is_odd(exponent.get()) || BN_is_one(exponent.get())) {
    failKey("RSA exponent is even or below 3");
  }

  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> builder(OSSL_PARAM_BLD_new());
  if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get())) {
    failKey("RSA key parameters cannot be built");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // On success the new key is handed to RSAPublicKey, which owns and frees it.
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || !key) {
    failKey("RSA public key cannot be created");
  }
  return RSAPublicKey(key);
}

std::optional<RS256Verifier> RS256Verifier::make(const RSAPublicKey& key) {
  // Free here is RS256Verifier's own EVP_MD_CTX deleter; the digest is fetched by the name
  // "SHA256" from the default library context.
  std::unique_ptr<EVP_MD_CTX, Free> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr,
                                          key.get(), nullptr) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // PKCS #1 v1.5 is OpenSSL's default padding for RSA signatures; set it so no default can
  // change the scheme.
  EVP_PKEY_CTX* keyContext = EVP_MD_CTX_get_pkey_ctx(context.get());
  if (!keyContext || EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return RS256Verifier(context.release());
}

void RS256Verifier::verify(const CompactJWS& jws) {
  if (jws.signature.empty()) throw JWSSignatureError("token signature does not verify");
  const int result = EVP_DigestVerify(
      context_.get(), jws.signature.data(), jws.signature.size(),
      reinterpret_cast<const unsigned char*>(jws.signingInput.data()), jws.signingInput.size());
  // EVP_DigestVerify digests the signing input and checks the signature in one call; 1 means
  // valid, while 0 (mismatch) and a negative value (error) are refused alike.
  if (result != 1) {
    ERR_clear_error();
    throw JWSSignatureError("token signature does not verify");
  }
}

}  // namespace vz::JOSE
