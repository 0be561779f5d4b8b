/*
 * Makes the two parts of this computer's device identity: a fresh X25519 key pair exported as raw
 * bytes through OpenSSL, and a device name cut with ICU's character break iterator. The two
 * functions share no state.
 */
#include "app/model/device_identity.h"

#include <openssl/evp.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

namespace vz::DeviceIdentity {

KeyPair generateKeyPair() {
  // The unique_ptr frees the key on every path, the throws below included.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("X25519 key generation failed");
  KeyPair pair{Bytes(32), Bytes(32)};
  std::size_t privateLength = pair.privateKey.size();
  std::size_t publicLength = pair.publicKey.size();
  // Export fills the preallocated 32-byte buffers, and the length checks reject any other size the
  // library reports.
  if (EVP_PKEY_get_raw_private_key(key.get(), pair.privateKey.data(), &privateLength) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &publicLength) != 1 ||
      privateLength != 32 || publicLength != 32) {
    throw std::runtime_error("X25519 key export failed");
  }
  return pair;
}

std::string displayName(std::string_view hostName) {
  if (hostName.empty()) return std::string(kFallbackName);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(hostName.data(), static_cast<int32_t>(hostName.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::string out;
  if (U_FAILURE(status) || !characters) {
    // Without the break rules a cut could split a character: keep the name whole instead.
    text.toUTF8String(out);
    return out;
  }
  characters->setText(text);
  int32_t end = characters->first();
  // Each next() moves one grapheme cluster further, so a 150-cluster name ends at the 100th
  // boundary and a 3-cluster name stops at DONE with all 3 kept.
  for (int count = 0; count < kMaxNameCharacters; ++count) {
    const int32_t next = characters->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  text.tempSubString(0, end).toUTF8String(out);
  return out;
}

}  // namespace vz::DeviceIdentity
