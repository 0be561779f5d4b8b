/*
 * Checks base64url decoding against a table of accepted and rejected inputs. It also checks that a
 * compact JWS splits into header fields, payload and signature while keeping the signing input
 * exactly as it arrived.
 */
#include "core/jose.h"

#include <gtest/gtest.h>

namespace vz {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(JOSETest, Base64URLDecodesBothAlphabetsAndRestoresPadding) {
  struct Row {
    const char* text;
    std::optional<Bytes> expected;
  };
  // Both alphabets decode, and padding may be missing, partial or full. A lone leftover character,
  // misplaced or excess padding, spaces, dots or a non-ASCII byte all give nullopt.
  const Row rows[] = {
      {"", Bytes{}},
      {"QQ", bytesOf("A")},
      {"QQ=", bytesOf("A")},
      {"QQ==", bytesOf("A")},
      {"QUI", bytesOf("AB")},
      {"QUJD", bytesOf("ABC")},
      {"-_8", Bytes{0xfb, 0xff}},
      {"+/8", Bytes{0xfb, 0xff}},
      {"AP8A", Bytes{0x00, 0xff, 0x00}},
      {"Q", std::nullopt},
      {"QUJDR", std::nullopt},
      {"Q===", std::nullopt},
      {"QQ=A", std::nullopt},
      {"=QQQ", std::nullopt},
      {"QQ==QUJD", std::nullopt},
      {"QU I", std::nullopt},
      {"QUJ.", std::nullopt},
      {"QUJ\xc3", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(JOSE::base64URLDecode(row.text), row.expected) << row.text;
  }
}

TEST(JOSETest, CompactJWSKeepsTheSigningInputAsReceived) {
  // {"alg":"RS256","kid":"k"} . "payload" . 0x01 0x02
  const std::string token = "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsifQ.cGF5bG9hZA.AQI";
  const auto jws = JOSE::CompactJWS::parse(token);
  EXPECT_EQ(jws.algorithm(), "RS256");
  EXPECT_EQ(jws.keyID(), "k");
  EXPECT_EQ(jws.payload, bytesOf("payload"));
  EXPECT_EQ(jws.signature, (Bytes{0x01, 0x02}));
  // The signing input is the first two segments and their dot as received, not a re-encoding of
  // the decoded header and payload.
  EXPECT_EQ(jws.signingInput, "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsifQ.cGF5bG9hZA");
}

}  // namespace
}  // namespace vz
