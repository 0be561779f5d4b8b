/*
 * Tests TokenValidation::verify and validateClaims against ID tokens that are built and signed
 * here with RSA keys generated for the run. The fixture assembles a compact JWS from a header, a
 * claim set and a SigningKey, and publishes the matching public key as a one-entry JWK set with
 * kid key-1. Each test edits one part and checks which error comes back. Malformed token text
 * raises JWSParseError, unusable or weak keys raise JWKKeyError, and failed signatures raise
 * JWSSignatureError. Unparseable JSON raises JSONDecodingError, and every rule failure in header,
 * key set or claims raises ClientError::invalidIdentity.
 */
#include "core/token_validation.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/client_error.h"
#include "core/environment.h"
#include "core/jose.h"
#include "core/json.h"

namespace vz {
namespace {

using Json = nlohmann::json;

// Encodes each group of three bytes as four alphabet characters and drops the padding. A final
// group of one byte yields two characters and one of two bytes yields three, so the two bytes "{}"
// become "e30".
std::string base64URL(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t group =
        (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0) | (i + 2 < size ? data[i + 2] : 0);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    if (i + 1 < size) out.push_back(kAlphabet[(group >> 6) & 63]);
    if (i + 2 < size) out.push_back(kAlphabet[group & 63]);
  }
  return out;
}
std::string base64URL(std::string_view text) {
  return base64URL(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// An RSA key pair generated for the test run, signing as the identity server would.
class SigningKey {
 public:
  // EVP_RSA_gen creates a fresh key pair of the given size; the unique_ptr frees it with
  // EVP_PKEY_free.
  explicit SigningKey(unsigned bits = 2048) : key_(EVP_RSA_gen(bits), EVP_PKEY_free) {}

  // The modulus and public exponent, as their big-endian bytes in unpadded base64url, the form a
  // JWK expects.
  std::string n() const { return component(OSSL_PKEY_PARAM_RSA_N); }
  std::string e() const { return component(OSSL_PKEY_PARAM_RSA_E); }

  // RS256 signing: SHA-256 with RSA. The first EVP_DigestSign call only reports the buffer size,
  // and the second fills the buffer and may shrink size, so only size bytes are encoded. Failures
  // are recorded with EXPECT so the test goes on and reports them.
  std::string sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(),
                                    nullptr),
              1);
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    EXPECT_EQ(EVP_DigestSign(context.get(), nullptr, &size, data, input.size()), 1);
    std::vector<unsigned char> signature(size);
    EXPECT_EQ(EVP_DigestSign(context.get(), signature.data(), &size, data, input.size()), 1);
    return base64URL(signature.data(), size);
  }

  // The public half as a JWK entry carrying every member the validator checks, so a test can
  // remove or change one at a time.
  Json jwk(const std::string& kid) const {
    return {{"kid", kid}, {"kty", "RSA"}, {"use", "sig"}, {"alg", "RS256"}, {"n", n()}, {"e", e()}};
  }

 private:
  // Reads one RSA parameter as a BIGNUM, copies its minimal big-endian bytes, and frees it before
  // encoding.
  std::string component(const char* name) const {
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key_.get(), name, &number), 1);
    std::vector<unsigned char> bytes(BN_num_bytes(number));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return base64URL(bytes.data(), bytes.size());
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// A fixed instant, also kept as a double so claim times can be written as JSON numbers relative to
// it.
const Date kNow = Date(std::chrono::seconds(1'800'000'000));
constexpr double kNowSeconds = 1'800'000'000;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
Bytes keySetOf(const Json& keys) { return bytesOf(Json{{"keys", keys}}.dump()); }

class TokenValidationTest : public testing::Test {
 protected:
  // A claim set that passes every rule: issuer and audience from Environment, exp 300 s after now,
  // iat 10 s before, nonce n-1 and sid session-1.
  static Json claims() {
    return {{"iss", Environment::identityIssuer()},
            {"sub", "user-1"},
            {"aud", Environment::clientID()},
            {"exp", kNowSeconds + 300},
            {"iat", kNowSeconds - 10},
            {"nonce", "n-1"},
            {"sid", "session-1"}};
  }
  static Json header() { return {{"alg", "RS256"}, {"kid", "key-1"}, {"typ", "JWT"}}; }

  // Signs the ASCII text of the two encoded segments joined by a dot, then appends the signature
  // as the third segment.
  static std::string token(const Json& header, const Json& claims, const SigningKey& key) {
    const std::string input = base64URL(header.dump()) + "." + base64URL(claims.dump());
    return input + "." + key.sign(input);
  }
  static std::string token(const Json& claims) { return token(header(), claims, key()); }
  static Bytes keySet() { return keySetOf(Json::array({key().jwk("key-1")})); }

  // Generated once per process, on first use: key generation is the slow part of these tests.
  static const SigningKey& key() {
    static const SigningKey instance;
    return instance;
  }
  // A second, separate instance, so this key pair differs from key() and its signatures must not
  // verify under key-1.
  static const SigningKey& otherKey() {
    static const SigningKey instance;
    return instance;
  }
};

// Passes only if the call throws ClientError with invalidIdentity. Acceptance or any other
// exception is recorded as a failure without ending the test, so later rows still run.
void expectInvalidIdentity(const std::function<void()>& call, const std::string& row) {
  try {
    call();
    ADD_FAILURE() << row << ": accepted";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.errorCase(), ClientError::invalidIdentity) << row;
  } catch (const std::exception& e) {
    ADD_FAILURE() << row << ": threw " << e.what();
  }
}

TEST_F(TokenValidationTest, AcceptsAWellFormedTokenAndReturnsItsIdentity) {
  const auto identity = TokenValidation::verify(token(claims()), keySet(), "n-1", "user-1", kNow);
  EXPECT_EQ(identity, (VerifiedIdentity{"user-1", "session-1"}));
}

// The alg value must equal "RS256" exactly, with no case or space variation. The same rejection
// with a key set that is not JSON shows this check runs before the key set is parsed.
TEST_F(TokenValidationTest, AlgorithmOtherThanRS256IsRefusedBeforeTheKeySetIsRead) {
  const Bytes notJSON = bytesOf("not json");
  for (const char* alg : {"RS512", "none", "HS256", "rs256", "RS256 "}) {
    Json h = header();
    h["alg"] = alg;
    const std::string t = token(h, claims(), key());
    expectInvalidIdentity([&] { TokenValidation::verify(t, keySet(), {}, {}, kNow); }, alg);
    expectInvalidIdentity([&] { TokenValidation::verify(t, notJSON, {}, {}, kNow); },
                          std::string(alg) + " with a key set that is not JSON");
  }
}

// A kid that is missing, a number or an array fails before any key is looked up.
TEST_F(TokenValidationTest, HeaderWithoutStringKidIsRefused) {
  for (const Json& kid : {Json(), Json(7), Json::array({"key-1"})}) {
    Json h = header();
    if (kid.is_null()) {
      h.erase("kid");
    } else {
      h["kid"] = kid;
    }
    const std::string t = token(h, claims(), key());
    expectInvalidIdentity([&] { TokenValidation::verify(t, keySet(), {}, {}, kNow); },
                          "kid " + kid.dump());
  }
}

// Structural faults in the token text, including a header number too large for a double, raise
// JWSParseError rather than invalidIdentity.
TEST_F(TokenValidationTest, TextThatIsNotACompactJWSFailsWithTheParserError) {
  const std::string good = token(claims());
  const std::string payload = good.substr(good.find('.') + 1);
  const struct {
    const char* name;
    std::string token;
  } rows[] = {
      {"two segments", good.substr(0, good.rfind('.'))},
      {"four segments", good + ".AAAA"},
      {"empty", ""},
      {"bad base64url", "eyJ*" + good.substr(4)},
      {"header not JSON", base64URL("{alg") + "." + payload},
      {"header an array", base64URL("[\"RS256\"]") + "." + payload},
      {"header without alg", base64URL("{\"kid\":\"key-1\"}") + "." + payload},
      {"alg not a string", base64URL("{\"alg\":256,\"kid\":\"key-1\"}") + "." + payload},
      {"header number out of range",
       base64URL("{\"alg\":\"RS256\",\"kid\":\"key-1\",\"x\":1e999}") + "." + payload},
  };
  for (const auto& row : rows) {
    EXPECT_THROW(TokenValidation::verify(row.token, keySet(), {}, {}, kNow), JWSParseError)
        << row.name;
  }
}

// A key set that cannot be parsed raises JSONDecodingError. A parsed document that is not an
// object, has no keys array, has a non-object entry or has no entries at all is invalidIdentity
// instead.
TEST_F(TokenValidationTest, KeySetDocumentShape) {
  const std::string t = token(claims());
  for (const char* document : {"{\"keys\": [", "{\"keys\": [], \"n\": -1e400}"}) {
    EXPECT_THROW(TokenValidation::verify(t, bytesOf(document), {}, {}, kNow), JSONDecodingError)
        << document;
  }
  for (const char* document : {"[]", "\"keys\"", "{}", "{\"keys\": {}}", "{\"keys\": null}",
                               "{\"keys\": [1]}", "{\"keys\": []}"}) {
    expectInvalidIdentity([&] { TokenValidation::verify(t, bytesOf(document), {}, {}, kNow); },
                          document);
  }
}

TEST_F(TokenValidationTest, KeyIsTheFirstRSAEntryOfTheTokenKidAndOnlyItIsChecked) {
  const Json good = key().jwk("key-1");
  // Returns a copy of entry with member set to value, or erased when value is discarded.
  const auto with = [&](Json entry, const char* member, Json value) {
    if (value.is_discarded()) {
      entry.erase(member);
    } else {
      entry[member] = value;
    }
    return entry;
  };
  const Json discard = Json::value_t::discarded;
  const Json ec = {{"kid", "key-1"}, {"kty", "EC"}, {"crv", "P-256"}};
  const Json otherGood = otherKey().jwk("key-2");

  // The validator takes the first entry whose kid equals the token kid and whose kty is RSA,
  // matching case exactly. It then judges only that entry: a bad use, alg, n or e there fails even
  // when a good entry of the same kid follows. Missing use and alg are allowed, but null ones are
  // not.
  const struct {
    const char* name;
    Json keys;
    bool accepted;
  } rows[] = {
      {"EC entry of the kid before the RSA one", {ec, good}, true},
      {"entry of the kid without kty passed over", {with(good, "kty", discard), good}, true},
      {"no use and no alg", {with(with(good, "use", discard), "alg", discard)}, true},
      {"other kids around it", {otherGood, good, otherGood}, true},
      {"use enc", {with(good, "use", "enc"), otherGood}, false},
      {"use null", {with(good, "use", nullptr)}, false},
      {"alg RS384", {with(good, "alg", "RS384")}, false},
      {"alg null", {with(good, "alg", nullptr)}, false},
      {"n null", {with(good, "n", nullptr)}, false},
      {"n missing", {with(good, "n", discard)}, false},
      {"e a number", {with(good, "e", 65537)}, false},
      {"use enc before a good entry of the same kid", {with(good, "use", "enc"), good}, false},
      {"kid not in the set", {otherGood}, false},
      {"kid of another case", {with(good, "kid", "KEY-1")}, false},
      {"kid a number", {with(good, "kid", 1)}, false},
  };
  const std::string t = token(claims());
  for (const auto& row : rows) {
    const Bytes document = keySetOf(row.keys);
    if (row.accepted) {
      EXPECT_NO_THROW(TokenValidation::verify(t, document, {}, {}, kNow)) << row.name;
    } else {
      expectInvalidIdentity([&] { TokenValidation::verify(t, document, {}, {}, kNow); }, row.name);
    }
  }
}

// An n or e that is not valid base64url, is empty, or gives a number that cannot form an RSA key
// raises JWKKeyError.
TEST_F(TokenValidationTest, KeyThatCannotBeBuiltFailsWithTheKeyError) {
  for (const auto& [n, e] :
       std::vector<std::pair<std::string, std::string>>{{"not*base64", key().e()},
                                                        {"", key().e()},
                                                        {key().n(), ""},
                                                        {key().n(), "AA"},
                                                        {"AAAA", key().e()}}) {
    Json entry = key().jwk("key-1");
    entry["n"] = n;
    entry["e"] = e;
    EXPECT_THROW(
        TokenValidation::verify(token(claims()), keySetOf(Json::array({entry})), {}, {}, kNow),
        JWKKeyError)
        << "n=" << n.substr(0, 10) << " e=" << e;
  }
}

// With exponent 1, the "signature" is the padded digest itself: anyone can make it.
std::string forgedForExponentOne(std::string_view input, std::size_t modulusBytes) {
  static constexpr unsigned char kSHA256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                        0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                        0x01, 0x05, 0x00, 0x04, 0x20};
  unsigned char digest[32];
  unsigned int digestSize = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &digestSize, EVP_sha256(), nullptr), 1);
  // A buffer as long as the modulus, filled with 0xff, with 0x00 0x01 at the start, the table and
  // the digest at the end, and a 0x00 just before them. For 256 bytes the tail is 19 + 32 = 51
  // bytes, so the separator lands at index 204.
  std::vector<unsigned char> encoded(modulusBytes, 0xff);
  encoded[0] = 0x00;
  encoded[1] = 0x01;
  const std::size_t tail = sizeof kSHA256DigestInfo + sizeof digest;
  encoded[modulusBytes - tail - 1] = 0x00;
  std::copy(std::begin(kSHA256DigestInfo), std::end(kSHA256DigestInfo),
            encoded.end() - static_cast<std::ptrdiff_t>(tail));
  std::copy(std::begin(digest), std::end(digest), encoded.end() - sizeof digest);
  return base64URL(encoded.data(), encoded.size());
}

// Each row carries a signature that matches its key: the short keys sign for themselves, exponent
// 1 uses the forged buffer, and exponents 2 and 65536 ("Ag", "AQAA") reuse a real signature. All
// must still raise JWKKeyError, so key strength is judged on its own.
TEST_F(TokenValidationTest, WeakKeyFailsWithTheKeyErrorEvenWhenItsSignatureMatches) {
  const SigningKey short512(512);
  const SigningKey short1024(1024);
  const std::string input = base64URL(header().dump()) + "." + base64URL(claims().dump());
  auto entry = [](const SigningKey& key, std::string e) {
    Json jwk = key.jwk("key-1");
    jwk["e"] = std::move(e);
    return jwk;
  };
  const struct {
    std::string name;
    Json jwk;
    std::string signature;
  } rows[] = {
      {"512-bit modulus", short512.jwk("key-1"), short512.sign(input)},
      {"1024-bit modulus", short1024.jwk("key-1"), short1024.sign(input)},
      {"exponent 1", entry(key(), "AQ"), forgedForExponentOne(input, 256)},
      {"exponent 2", entry(key(), "Ag"), key().sign(input)},
      {"even exponent 65536", entry(key(), "AQAA"), key().sign(input)},
  };
  for (const auto& row : rows) {
    EXPECT_THROW(TokenValidation::verify(input + "." + row.signature,
                                         keySetOf(Json::array({row.jwk})), {}, {}, kNow),
                 JWKKeyError)
        << row.name;
  }
}

TEST_F(TokenValidationTest, SignatureThatDoesNotVerifyFailsWithTheVerifierError) {
  const std::string good = token(claims());
  const std::size_t dot = good.rfind('.');
  Json tamperedClaims = claims();
  tamperedClaims["sub"] = "user-2";
  std::string flipped = good;
  // Swaps one character of the signature for A or B, whichever differs, so the token always
  // changes.
  flipped[dot + 5] = flipped[dot + 5] == 'A' ? 'B' : 'A';

  const struct {
    const char* name;
    std::string token;
  } rows[] = {
      {"payload replaced",
       good.substr(0, good.find('.') + 1) + base64URL(tamperedClaims.dump()) + good.substr(dot)},
      {"signature changed", flipped},
      {"signature empty", good.substr(0, dot + 1)},
      {"signature truncated", good.substr(0, good.size() - 4)},
      {"signed by another key", token(header(), claims(), otherKey())},
  };
  for (const auto& row : rows) {
    EXPECT_THROW(TokenValidation::verify(row.token, keySet(), {}, {}, kNow), JWSSignatureError)
        << row.name;
  }
  // The first entry of the kid is the only one tried, even when a later one would verify.
  const Bytes wrongFirst = keySetOf(Json::array({otherKey().jwk("key-1"), key().jwk("key-1")}));
  EXPECT_THROW(TokenValidation::verify(good, wrongFirst, {}, {}, kNow), JWSSignatureError);
}

// Claim rules the rows pin down. The iss must match exactly, and exp must be strictly after now,
// though a fraction counts. The iat may be at most 60 s ahead. The aud may be the client id or a
// list; a list with more than one entry needs azp equal to the client id, and any azp present must
// be that id. nonce and sub are compared only when expected, with no number-to-text conversion. A
// numeric nbf must not be after now, while a string nbf is ignored.
TEST_F(TokenValidationTest, ClaimRules) {
  const std::string client = Environment::clientID();
  using Edit = std::function<void(Json&)>;
  const auto set = [](const char* name, Json value) -> Edit {
    return [=](Json& c) { c[name] = value; };
  };
  const auto drop = [](const char* name) -> Edit { return [=](Json& c) { c.erase(name); }; };
  const auto both = [](Edit a, Edit b) -> Edit {
    return [=](Json& c) {
      a(c);
      b(c);
    };
  };

  const struct {
    const char* name;
    Edit edit;
    std::optional<std::string> nonce;
    std::optional<std::string> subject;
    bool accepted;
  } rows[] = {
      {"issuer with a trailing slash",
       set("iss", Environment::identityIssuer() + "/"),
       {},
       {},
       false},
      {"issuer missing", drop("iss"), {}, {}, false},
      {"subject empty", set("sub", ""), {}, {}, false},
      {"subject a number", set("sub", 1), {}, {}, false},
      {"exp equal to now", set("exp", kNowSeconds), {}, {}, false},
      {"exp one second later", set("exp", kNowSeconds + 1), {}, {}, true},
      {"exp a fraction after now", set("exp", kNowSeconds + 0.25), {}, {}, true},
      {"exp missing", drop("exp"), {}, {}, false},
      {"exp a string", set("exp", std::to_string(kNowSeconds + 300)), {}, {}, false},
      {"iat now plus 60 s", set("iat", kNowSeconds + 60), {}, {}, true},
      {"iat a little later", set("iat", kNowSeconds + 60.5), {}, {}, false},
      {"iat long ago", set("iat", 0), {}, {}, true},
      {"iat missing", drop("iat"), {}, {}, false},
      {"aud the client id, no azp", set("aud", client), {}, {}, true},
      {"aud list with the client id only", set("aud", {client}), {}, {}, true},
      {"aud list of two without azp", set("aud", {"other", client}), {}, {}, false},
      {"aud list of two with azp",
       both(set("aud", {"other", client}), set("azp", client)),
       {},
       {},
       true},
      {"azp of another party", set("azp", "other"), {}, {}, false},
      {"azp a number", set("azp", 1), {}, {}, false},
      {"azp null", set("azp", nullptr), {}, {}, false},
      {"aud with a number counts as empty", set("aud", {client, 5}), {}, {}, false},
      {"aud missing", drop("aud"), {}, {}, false},
      {"aud of another client", set("aud", "other"), {}, {}, false},
      {"nonce expected and missing", drop("nonce"), "n-1", {}, false},
      {"nonce expected and different", set("nonce", "n-2"), "n-1", {}, false},
      {"nonce expected and a number", set("nonce", 1), "1", {}, false},
      {"nonce not expected", set("nonce", 1), {}, {}, true},
      {"subject expected and equal", drop("nonce"), {}, "user-1", true},
      {"subject expected and different", drop("nonce"), {}, "user-2", false},
      {"nbf now", set("nbf", kNowSeconds), {}, {}, true},
      {"nbf one second later", set("nbf", kNowSeconds + 1), {}, {}, false},
      {"nbf a string", set("nbf", std::to_string(kNowSeconds + 100)), {}, {}, true},
  };
  for (const auto& row : rows) {
    Json c = claims();
    row.edit(c);
    const std::string t = token(c);
    if (row.accepted) {
      EXPECT_NO_THROW(TokenValidation::verify(t, keySet(), row.nonce, row.subject, kNow))
          << row.name;
    } else {
      expectInvalidIdentity(
          [&] { TokenValidation::verify(t, keySet(), row.nonce, row.subject, kNow); }, row.name);
    }
  }
}

// A sid that is not a string is treated as absent instead of failing validation.
TEST_F(TokenValidationTest, SessionIDIsTakenOnlyFromAString) {
  Json c = claims();
  c["sid"] = 42;
  EXPECT_EQ(TokenValidation::verify(token(c), keySet(), {}, {}, kNow).sessionID, std::nullopt);
  c.erase("sid");
  EXPECT_EQ(TokenValidation::verify(token(c), keySet(), {}, {}, kNow).sessionID, std::nullopt);
}

// Unparseable or out-of-range JSON raises JSONDecodingError. Valid JSON that is not an object, or
// an object missing required claims, is invalidIdentity.
TEST_F(TokenValidationTest, PayloadThatIsNotAJSONObject) {
  for (const char* payload : {"{\"sub\"", "{\"sub\":\"user-1\",\"exp\":1e999}"}) {
    EXPECT_THROW(TokenValidation::validateClaims(bytesOf(payload), {}, {}, kNow), JSONDecodingError)
        << payload;
  }
  for (const char* payload : {"{}", "[]", "\"claims\"", "null"}) {
    expectInvalidIdentity([&] { TokenValidation::validateClaims(bytesOf(payload), {}, {}, kNow); },
                          payload);
  }
  // Through verify, a signed payload that is not JSON is the JSON parser's error too.
  const std::string input = base64URL(header().dump()) + "." + base64URL("not json");
  EXPECT_THROW(TokenValidation::verify(input + "." + key().sign(input), keySet(), {}, {}, kNow),
               JSONDecodingError);
}

}  // namespace
}  // namespace vz
