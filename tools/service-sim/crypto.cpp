/*
 * Provides Base64 in standard and URL-safe forms built on one encoder and one lenient decoder. It
 * also provides random bytes, UUIDs and tokens from OpenSSL's random source, SHA-256, and the
 * RS256 TokenSigner. TokenSigner owns a vector of RSA keys ordered oldest first: the last key
 * signs, and every key is tried when verifying. Key ids come from a hash of each key's modulus, so
 * keys restored from PEM get the same ids. Every EVP_PKEY the signer holds, including the foreign
 * key made on first use, is freed by it.
 */
#include "tools/service-sim/crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vz::sim {
namespace {

// The standard alphabet; the URL-safe form swaps '+' and '/' for '-' and '_' while encoding.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs up to three bytes into a 24-bit block and writes n + 1 characters for n bytes. The
// standard form pads each group to four with '=': two bytes give three characters and one '='. The
// URL form writes only the three.
std::string encode(const std::string& bytes, bool url) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t block = static_cast<uint8_t>(bytes[i]) << 16;
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    if (n > 1) block |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (n > 2) block |= static_cast<uint8_t>(bytes[i + 2]);
    for (size_t j = 0; j < 4; ++j) {
      if (j <= n) {
        char c = kAlphabet[(block >> (18 - 6 * j)) & 0x3f];
        if (url && c == '+') c = '-';
        if (url && c == '/') c = '_';
        out += c;
      } else if (!url) {
        out += '=';
      }
    }
  }
  return out;
}

// Accepts both alphabets, mapping '-' and '_' back to '+' and '/', and refuses any other
// character, including '='. Bits left over at the end are dropped: three characters are 18 bits,
// giving two bytes with 2 bits unused.
std::optional<std::string> decodeURL(const std::string& text) {
  std::string out;
  uint32_t block = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = nullptr;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    if (c != '\0') p = std::char_traits<char>::find(kAlphabet, 64, c);
    if (p == nullptr) return std::nullopt;
    block = (block << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((block >> bits) & 0xff);
    }
  }
  return out;
}

// Returns the named RSA parameter as big-endian bytes without leading zeros; the BIGNUM that
// OpenSSL allocates is freed here.
std::string bnBytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("RSA parameter");
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

}  // namespace

std::string randomBytes(size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

std::string newUUID() {
  std::string b = randomBytes(16);
  // Sets the version nibble to 4 and the top two variant bits to 10, as RFC 4122 requires for a
  // random UUID.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[(static_cast<uint8_t>(b[i]) >> 4) & 0xf];
    out += kHex[static_cast<uint8_t>(b[i]) & 0xf];
  }
  return out;
}

std::string newToken() { return base64url(randomBytes(32)); }

std::string base64(const std::string& bytes) { return encode(bytes, false); }
std::string base64url(const std::string& bytes) { return encode(bytes, true); }

std::optional<std::string> decodeBase64(const std::string& text) {
  // Padded Base64 always comes in groups of four; at most two '=' are then stripped, and the rest
  // must hold neither URL-safe characters nor another '='. For example, eight characters ending
  // "==" leave a six-character core: 36 bits, giving four bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::string core = text.substr(0, text.size() - padding);
  if (core.find_first_of("-_=") != std::string::npos) return std::nullopt;
  auto bytes = decodeURL(core);
  // Re-encoding must give the same text: canonical padding and zero trailing bits.
  if (!bytes || encode(*bytes, false) != text) return std::nullopt;
  return bytes;
}

std::string sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

TokenSigner::Key TokenSigner::makeKey(EVP_PKEY* pkey) {
  if (pkey == nullptr) throw std::runtime_error("RSA key generation failed");
  // The kid is the first 16 characters of the base64url SHA-256 of the modulus, so it depends only
  // on the key.
  return {pkey, base64url(sha256(bnBytes(pkey, OSSL_PKEY_PARAM_RSA_N))).substr(0, 16)};
}

// Constructing with one key, a restore that refuses an empty list and a drop that keeps the newest
// mean keys_ is never empty, which sign relies on when it uses back().
TokenSigner::TokenSigner() { rotate(); }

TokenSigner::~TokenSigner() {
  clear();
  EVP_PKEY_free(foreign_);
}

void TokenSigner::clear() {
  for (Key& key : keys_) EVP_PKEY_free(key.pkey);
  keys_.clear();
}

// makeKey throws when generation returns null, so a failed rotation leaves the set unchanged.
void TokenSigner::rotate() { keys_.push_back(makeKey(EVP_RSA_gen(2048))); }

void TokenSigner::dropOldKeys() {
  // Erases from the front because keys are kept oldest first.
  while (keys_.size() > 1) {
    EVP_PKEY_free(keys_.front().pkey);
    keys_.erase(keys_.begin());
  }
}

std::vector<std::string> TokenSigner::kids() const {
  std::vector<std::string> out;
  for (const Key& key : keys_) out.push_back(key.kid);
  return out;
}

std::vector<std::string> TokenSigner::exportKeys() const {
  std::vector<std::string> out;
  for (const Key& key : keys_) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr ||
        PEM_write_bio_PrivateKey(bio, key.pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      BIO_free(bio);
      throw std::runtime_error("cannot write a signing key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data points into the memory BIO, so it is copied into the string before the BIO is
    // freed.
    out.emplace_back(data, static_cast<size_t>(size));
    BIO_free(bio);
  }
  return out;
}

void TokenSigner::restore(const std::vector<std::string>& pems) {
  std::vector<Key> keys;
  for (const std::string& pem : pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // On a bad entry the keys parsed so far are freed and keys_ is left untouched, because the new
    // list replaces it only after every entry is read.
    if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
      EVP_PKEY_free(pkey);
      for (Key& key : keys) EVP_PKEY_free(key.pkey);
      throw std::runtime_error("a stored signing key is not an RSA key");
    }
    keys.push_back(makeKey(pkey));
  }
  if (keys.empty()) throw std::runtime_error("no stored signing key");
  clear();
  keys_ = std::move(keys);
}

nlohmann::json TokenSigner::keySet() const {
  nlohmann::json keys = nlohmann::json::array();
  for (const Key& key : keys_) {
    keys.push_back({{"kid", key.kid},
                    {"kty", "RSA"},
                    {"use", "sig"},
                    {"alg", "RS256"},
                    {"n", base64url(bnBytes(key.pkey, OSSL_PKEY_PARAM_RSA_N))},
                    {"e", base64url(bnBytes(key.pkey, OSSL_PKEY_PARAM_RSA_E))}});
  }
  return {{"keys", keys}};
}

std::string TokenSigner::sign(const nlohmann::json& claims, bool foreign,
                              const std::string& kid) const {
  // The foreign key is made on the first foreign request and kept, so every foreign token is
  // signed with the same key outside the set.
  if (foreign && foreign_ == nullptr) {
    foreign_ = EVP_RSA_gen(2048);
    if (foreign_ == nullptr) throw std::runtime_error("RSA key generation failed");
  }
  EVP_PKEY* signing = foreign ? foreign_ : keys_.back().pkey;
  // A given kid replaces the signing key's; otherwise the newest key's kid is written, also for
  // foreign signing.
  const nlohmann::json header = {
      {"alg", "RS256"}, {"kid", kid.empty() ? keys_.back().kid : kid}, {"typ", "JWT"}};
  const std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t size = 0;
  std::string signature;
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, signing) == 1 &&
            EVP_DigestSign(ctx, nullptr, &size,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    signature.resize(size);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    signature.resize(size);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("RS256 signing failed");
  return input + "." + base64url(signature);
}

nlohmann::json TokenSigner::verify(const std::string& token) const {
  const size_t first = token.find('.');
  const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  // Needs two dots; the header part is neither decoded nor checked, only signed over as part of
  // `input`.
  if (second == std::string::npos) return nullptr;
  const auto payload = decodeURL(token.substr(first + 1, second - first - 1));
  const auto signature = decodeURL(token.substr(second + 1));
  if (!payload || !signature) return nullptr;
  const std::string input = token.substr(0, second);
  // Tries every key in the set, so tokens signed before a rotation still verify until dropOldKeys
  // removes their key.
  const bool ok = std::any_of(keys_.begin(), keys_.end(), [&](const Key& key) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool verified =
        ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.pkey) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()),
                         signature->size(), reinterpret_cast<const unsigned char*>(input.data()),
                         input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return verified;
  });
  if (!ok) return nullptr;
  nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
  // A payload that is not valid JSON gives null, like a failed signature.
  return claims.is_discarded() ? nlohmann::json(nullptr) : claims;
}

}  // namespace vz::sim
