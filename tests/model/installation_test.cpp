// The installation record's JSON form, the identifiers and keys it holds, and the device name.
#include "app/model/installation.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <set>
#include <string>

#include "app/model/device_identity.h"
#include "app/model/uuid.h"
#include "core/json.h"

namespace vz {
namespace {

// The private key is 32 bytes of value 7. The device ID and the attempt are left empty, and later
// tests fill them in.
Installation sampleInstallation() {
  return Installation{Bytes(32, 7), RegisterDevice("Desk", "LINUX", "cHVi", "linux/0.1.0"),
                      "6F1C2B34-5D6E-4F70-8A9B-0C1D2E3F4A5B", std::nullopt, std::nullopt};
}

// Encoding sorts keys at every level, so registration's clientVersion comes before name. Absent
// optional fields are omitted. Once deviceID and attempt are set, they appear in sorted order
// before the core keys, and decoding restores an equal record.
TEST(InstallationTest, EncodesItsKeysInSortedOrderAndLeavesAbsentFieldsOut) {
  const auto encoder = JSON::makeEncoder();
  auto record = sampleInstallation();
  EXPECT_EQ(encoder.encode(record),
            R"({"privateKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=",)"
            R"("registration":{"clientVersion":"linux/0.1.0","name":"Desk","platform":"LINUX",)"
            R"("publicKey":"cHVi"},"registrationKey":"6F1C2B34-5D6E-4F70-8A9B-0C1D2E3F4A5B"})");

  record.deviceID = "d-1";
  record.attempt = Attempt{"switch", "K", "eu", "c-1", "o-1", "D", "o-2"};
  const auto text = encoder.encode(record);
  const std::vector<std::string> order{
      R"("attempt":{"connectionID":"c-1","disconnectKey":"D","disconnectOperationID":"o-2",)"
      R"("key":"K","kind":"switch","location":"eu","operationID":"o-1"})",
      R"("deviceID":"d-1")", R"("privateKey")", R"("registration")", R"("registrationKey")"};
  // Each search starts at the previous match, so a fragment that appears before its predecessor
  // fails the find.
  std::size_t at = 0;
  for (const auto& part : order) {
    const auto found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found;
  }
  EXPECT_EQ(JSON::makeDecoder().decode<Installation>(text), record);
}

// Decoding ignores unknown keys such as "future" and accepts a record without deviceID.
// privateKey, registration and registrationKey are required, and an attempt without a location is
// rejected.
TEST(InstallationTest, ReadingRequiresTheCoreFieldsAndIgnoresUnknownKeys) {
  const auto decoder = JSON::makeDecoder();
  const std::string registration =
      R"("registration":{"clientVersion":"v","name":"n","platform":"LINUX","publicKey":"k"})";
  const auto record = decoder.decode<Installation>(
      R"({"privateKey":"AAAA",)" + registration +
      R"(,"registrationKey":"r","future":1,"attempt":{"kind":"connect","key":"k","location":"eu"}})");
  EXPECT_EQ(record.attempt, (Attempt{"connect", "k", "eu"}));
  EXPECT_EQ(record.deviceID, std::nullopt);

  for (const std::string& broken : std::vector<std::string>{
           R"({)" + registration + R"(,"registrationKey":"r"})",
           R"({"privateKey":"AAAA","registrationKey":"r"})",
           R"({"privateKey":"AAAA",)" + registration + "}",
           R"({"privateKey":"AAAA",)" + registration +
               R"(,"registrationKey":"r","attempt":{"kind":"connect","key":"k"}})"}) {
    EXPECT_THROW(decoder.decode<Installation>(broken), JSONDecodingError) << broken;
  }
}

// Fifty random UUIDs must all be canonical and upper-case, with '4' at index 14 (version), 8, 9, A
// or B at index 19 (variant), and no duplicates.
TEST(UUIDTest, RandomUUIDsAreVersionFourInUpperCaseCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto text = UUID::random().uuidString();
    ASSERT_TRUE(UUID::isCanonical(text)) << text;
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_NE(UUID::random(), UUID::random());
}

// Accepts 36-character 8-4-4-4-12 hex text in either letter case. It rejects a missing digit, a
// misplaced hyphen, braces, a non-hex 'G' and the empty string.
TEST(UUIDTest, CanonicalFormAcceptsEitherLetterCaseAndNothingElse) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"6f1c2b34-5d6e-4f70-8a9b-0c1d2e3f4a5b", true},
      {"6F1C2B34-5D6E-4F70-8A9B-0C1D2E3F4A5B", true},
      {"6F1C2B34-5D6E-4F70-8A9B-0C1D2E3F4A5", false},
      {"6F1C2B345D6E-4F70-8A9B-0C1D2E3F4A5BC", false},
      {"{6F1C2B34-5D6E-4F70-8A9B-0C1D2E3F4A5}", false},
      {"6G1C2B34-5D6E-4F70-8A9B-0C1D2E3F4A5B", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(UUID::isCanonical(text), expected) << text;
}

// Keys are 32 raw bytes. OpenSSL derives the public key from the private X25519 key, and the
// result must equal the generated public half. Two calls yield different private keys. 32 bytes
// base64-encode to 44 characters: 11 groups of 4, the last one padded.
TEST(DeviceIdentityTest, KeyPairsAreRawX25519KeysWhosePublicHalfMatches) {
  const auto pair = DeviceIdentity::generateKeyPair();
  ASSERT_EQ(pair.privateKey.size(), 32u);
  ASSERT_EQ(pair.publicKey.size(), 32u);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, pair.privateKey.data(), 32),
      &EVP_PKEY_free);
  ASSERT_TRUE(key);
  Bytes derived(32);
  std::size_t length = derived.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), derived.data(), &length), 1);
  EXPECT_EQ(derived, pair.publicKey);
  EXPECT_NE(DeviceIdentity::generateKeyPair().privateKey, pair.privateKey);
  EXPECT_EQ(JSON::encodeBase64(pair.publicKey).size(), 44u);
}

// Concatenates `piece` the given number of times; zero or a negative count gives "".
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// An empty name falls back to "My Computer"; otherwise at most 100 whole characters are kept. A
// flag pair, an e with a combining accent and a ZWJ-joined emoji each count as one character. So
// 101 flags become 100, and "a" plus 100 families keeps "a" plus 99.
TEST(DeviceIdentityTest, NamesAreCutAtOneHundredWholeCharacters) {
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // regional indicators D E
  const std::string accented = "e\xCC\x81";                     // e + combining acute
  const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl
  const std::vector<std::tuple<const char*, std::string, std::string>> cases{
      {"empty", "", "My Computer"},
      {"short", "Ada's laptop", "Ada's laptop"},
      {"exactly 100", repeat("x", 100), repeat("x", 100)},
      {"120 letters", repeat("y", 120), repeat("y", 100)},
      {"flags", repeat(flag, 101), repeat(flag, 100)},
      {"combining", repeat(accented, 120), repeat(accented, 100)},
      {"joined emoji", "a" + repeat(family, 100), "a" + repeat(family, 99)},
  };
  for (const auto& [name, host, expected] : cases) {
    EXPECT_EQ(DeviceIdentity::displayName(host), expected) << name;
  }
}

}  // namespace
}  // namespace vz
