/*
 * Checks the API record types: Identity and Discovery validation against the built-in environment
 * values, subscription plan naming, Location equality and hashing, and JSON encoding and decoding.
 * Most tests build a record that passes, either directly or through the shared decoder, and then
 * run table rows in which each row changes one thing and names the outcome it expects. The helper
 * thrownCase turns a thrown ClientError into its case, so rows compare the case rather than the
 * message. It records a test failure when nothing is thrown.
 */
#include "core/api_records.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "core/client_error.h"
#include "core/environment.h"

namespace vz {
namespace {

using namespace std::chrono;

// One decoder built once at namespace scope and shared by every test, since decoding holds no
// per-test state here.
const JSON::Decoder kDecoder = JSON::makeDecoder();

// Runs fn and returns the case of the ClientError it throws. Exceptions of any other type are not
// caught, so they leave the test body and gtest reports them as failures.
ClientError::Case thrownCase(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ClientError& e) {
    return e.errorCase();
  }
  // Reached only when fn returned normally. operationFailed is returned just so the caller gets a
  // value, and no test here expects that case, so the caller's EXPECT_EQ fails as well.
  ADD_FAILURE() << "nothing thrown";
  return ClientError::operationFailed;
}

// Dereferences the parse result without checking it, so this is only used with literal or
// environment-built text that must parse.
URL url(const std::string& text) { return *URL::parse(text); }

// The one identity that validates: the environment's issuer, its discovery document under
// /.well-known, the environment's client ID, an account URL ending in a slash, and scope openid.
Identity goodIdentity() {
  const auto& issuer = Environment::identityIssuer();
  return Identity{issuer, url(issuer + "/.well-known/openid-configuration"),
                  Environment::clientID(), url(issuer + "/account/"), "openid"};
}

TEST(APIRecordsTest, IdentityIsCheckedAgainstTheBuiltInIssuerInOrder) {
  EXPECT_NO_THROW(goodIdentity().validateAgainstEnvironment());
  // The scope is not compared, so any value passes.
  auto otherScope = goodIdentity();
  otherScope.scope = "anything";
  EXPECT_NO_THROW(otherScope.validateAgainstEnvironment());

  const auto& issuer = Environment::identityIssuer();
  // Differs from the good discovery URL only in letter case.
  std::string upper = issuer + "/.well-known/OpenID-configuration";
  // Each row is a near miss that must be rejected: a trailing slash on the issuer, another client,
  // a differently cased discovery path, and an account URL without its trailing slash. These rows
  // show the comparisons are exact and not normalised.
  const std::vector<std::pair<const char*, std::function<void(Identity&)>>> rows = {
      {"issuer with trailing slash", [&](Identity& i) { i.issuer = issuer + "/"; }},
      {"other client", [](Identity& i) { i.desktopClientId = "web"; }},
      {"discovery in other case", [&](Identity& i) { i.discoveryUrl = url(upper); }},
      {"account without slash", [&](Identity& i) { i.accountUrl = url(issuer + "/account"); }},
  };
  for (const auto& [name, change] : rows) {
    // A fresh identity for each row, so each row differs from the good one in exactly one field.
    auto identity = goodIdentity();
    change(identity);
    EXPECT_EQ(thrownCase([&] { identity.validateAgainstEnvironment(); }),
              ClientError::invalidIdentity)
        << name;
  }
}

TEST(APIRecordsTest, IdentityDecodesFromTheAPIReply) {
  // The unknown key extra is ignored rather than rejected.
  const auto identity = kDecoder.decode<Identity>(
      R"({"issuer":"i","discoveryUrl":"https://h/d","desktopClientId":"c",)"
      R"("accountUrl":"https://h/a/","scope":"openid","extra":1})");
  EXPECT_EQ(identity.discoveryUrl.absoluteString(), "https://h/d");
  // A discoveryUrl that does not parse fails the decode itself with JSONDecodingError, not a
  // ClientError.
  EXPECT_THROW(
      kDecoder.decode<Identity>(R"({"issuer":"i","discoveryUrl":"not a url","desktopClientId":"c",)"
                                R"("accountUrl":"https://h/a/","scope":"openid"})"),
      JSONDecodingError);
}

TEST(APIRecordsTest, DiscoveryEndpointsMustStayInTheRealm) {
  const std::string realm = "https://" + Environment::identityHost() + "/realms/tavixvpn";
  // Builds a discovery document whose other endpoints all lie under the realm, with the token
  // endpoint supplied by each row.
  const auto document = [&](const std::string& token) {
    return nlohmann::json{{"issuer", Environment::identityIssuer()},
                          {"authorization_endpoint", realm + "/protocol/openid-connect/auth"},
                          {"token_endpoint", token},
                          {"jwks_uri", realm + "/protocol/openid-connect/certs"},
                          {"end_session_endpoint", realm + "/protocol/openid-connect/logout"},
                          {"grant_types_supported", {"password"}}}
        .dump();
  };
  struct Row {
    std::string token;
    bool passes;
  };
  const std::string host = Environment::identityHost();
  // Token endpoints that pass or fail: the explicit default port 443 and a query pass, while port
  // 8443, plain http, another host, user info, a fragment, or a path that only starts with the
  // realm text, as in realm followed by x, all fail. So the realm is matched as a whole path
  // segment, not as a string prefix.
  const Row rows[] = {
      {realm + "/protocol/openid-connect/token", true},
      {"https://" + host + ":443/realms/tavixvpn/token?x=1", true},
      {"https://" + host + ":8443/realms/tavixvpn/token", false},
      {"http://" + host + "/realms/tavixvpn/token", false},
      {"https://other.test/realms/tavixvpn/token", false},
      {"https://user@" + host + "/realms/tavixvpn/token", false},
      {realm + "/token#f", false},
      {realm + "x/token", false},
  };
  for (const auto& row : rows) {
    // Decoding succeeds for every row; only validateEndpoints judges the URL.
    const auto discovery = kDecoder.decode<Discovery>(document(row.token));
    if (row.passes) {
      EXPECT_NO_THROW(discovery.validateEndpoints()) << row.token;
    } else {
      EXPECT_EQ(thrownCase([&] { discovery.validateEndpoints(); }), ClientError::invalidIdentity)
          << row.token;
    }
  }
  // Every endpoint is held to the realm, not only the token endpoint.
  for (URL Discovery::*endpoint : {&Discovery::authorizationEndpoint, &Discovery::tokenEndpoint,
                                   &Discovery::jwksURI, &Discovery::endSessionEndpoint}) {
    // Starts from a document that passes and moves one endpoint onto another host through the
    // member pointer, so a failure can only come from that endpoint.
    auto discovery = kDecoder.decode<Discovery>(document(realm + "/token"));
    discovery.*endpoint = url("https://other.test/realms/tavixvpn/x");
    EXPECT_EQ(thrownCase([&] { discovery.validateEndpoints(); }), ClientError::invalidIdentity);
  }
  auto otherIssuer = kDecoder.decode<Discovery>(document(realm + "/token"));
  // The issuer is checked too: a trailing slash alone is enough to fail.
  otherIssuer.issuer += "/";
  EXPECT_EQ(thrownCase([&] { otherIssuer.validateEndpoints(); }), ClientError::invalidIdentity);
}

TEST(APIRecordsTest, ActivePlanName) {
  // A fixed instant, so the rows can place dates one hour either side of it.
  const Date now = sys_days(2026y / 6 / 1);
  const auto past = now - hours(1);
  const auto future = now + hours(1);
  struct Row {
    const char* name;
    Subscription subscription;
    std::optional<std::string> expected;
  };
  // The third field is the paid-until date and the fourth the trial end. Paid until exactly now
  // gives no plan, so the date must lie strictly after now. A future trial end counts only with
  // the status trialing, matched case-sensitively. The name is trimmed of ASCII and Unicode
  // spaces, and a name that trims to nothing gives no plan, the same as a missing plan.
  const Row rows[] = {
      {"paid", {"active", Subscription::Plan{"Pro"}, future, {}}, "Pro"},
      {"paid until now", {"active", Subscription::Plan{"Pro"}, now, {}}, std::nullopt},
      {"trial ended, paid", {"trialing", Subscription::Plan{"Pro"}, future, past}, "Pro"},
      {"trial running", {"trialing", Subscription::Plan{"Trial"}, {}, future}, "Trial"},
      {"trial date without trialing",
       {"active", Subscription::Plan{"Pro"}, {}, future},
       std::nullopt},
      {"trialing in other case", {"Trialing", Subscription::Plan{"Pro"}, {}, future}, std::nullopt},
      {"blank name", {"active", Subscription::Plan{" \t\n"}, future, {}}, std::nullopt},
      {"padded name", {"active", Subscription::Plan{"  Pro \n"}, future, {}}, "Pro"},
      {"unicode spaces",
       {"active", Subscription::Plan{"\xC2\xA0Pro\xE3\x80\x80"}, future, {}},
       "Pro"},
      {"no plan", {"active", std::nullopt, future, {}}, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.subscription.activePlanName(now), row.expected) << row.name;
  }
}

TEST(APIRecordsTest, LocationsCompareEveryField) {
  // A missing region and a null region decode to the same value, so they must compare and hash
  // equal. An empty region is a value and differs from none.
  const auto withoutRegion =
      kDecoder.decode<Location>(R"({"id":"de","name":"Berlin","allowed":true,"available":true})");
  const auto withNullRegion = kDecoder.decode<Location>(
      R"({"id":"de","name":"Berlin","region":null,"allowed":true,"available":true})");
  EXPECT_EQ(withoutRegion, withNullRegion);
  EXPECT_EQ(std::hash<Location>()(withoutRegion), std::hash<Location>()(withNullRegion));
  auto unavailable = withoutRegion;
  unavailable.available = false;
  EXPECT_NE(withoutRegion, unavailable);
  auto emptyRegion = withoutRegion;
  emptyRegion.region = "";
  EXPECT_NE(withoutRegion, emptyRegion);
  // Three inserts leave two entries: the first two are equal, and unavailable differs from them in
  // one field only.
  EXPECT_EQ((std::unordered_set<Location>{withoutRegion, withNullRegion, unavailable}).size(), 2u);
}

TEST(APIRecordsTest, EncodedRecordsOmitAbsentFieldsAndRoundTrip) {
  const auto encoder = JSON::makeEncoder();
  // The second field is nullopt and must not appear in the output at all. Keys come out in sorted
  // order.
  const Customer customer{"c1", std::nullopt, "a@b.test", true, "ACTIVE"};
  EXPECT_EQ(encoder.encode(customer),
            R"({"accountStatus":"ACTIVE","email":"a@b.test","emailVerified":true,"id":"c1"})");
  EXPECT_EQ(kDecoder.decode<Customer>(encoder.encode(customer)), customer);

  // The constructor sets platform to LINUX itself. Without a version argument, the client version
  // defaults to linux/0.1.0.
  const RegisterDevice device("Laptop", "a2V5", "1.0");
  EXPECT_EQ(device.platform, "LINUX");
  EXPECT_EQ(RegisterDevice("Laptop", "a2V5").clientVersion, "linux/0.1.0");
  EXPECT_EQ(encoder.encode(device),
            R"({"clientVersion":"1.0","name":"Laptop","platform":"LINUX","publicKey":"a2V5"})");
  EXPECT_EQ(kDecoder.decode<RegisterDevice>(encoder.encode(device)), device);

  // The nullopt field is omitted while the other four remain.
  const Operation operation{"op", "PENDING", std::nullopt, "E", "/s"};
  EXPECT_EQ(encoder.encode(operation),
            R"({"errorCode":"E","id":"op","status":"PENDING","statusUrl":"/s"})");
  EXPECT_EQ(encoder.encode(Connect{"d", "l"}), R"({"deviceId":"d","locationId":"l"})");
  EXPECT_EQ(encoder.encode(SwitchLocation{"l"}), R"({"locationId":"l"})");
  // false and 3 are encoded, and only the nullopt field is dropped.
  EXPECT_EQ(encoder.encode(Access{false, "TRIAL_ENDED", 3, std::nullopt}),
            R"({"allowed":false,"denialCode":"TRIAL_ENDED","maxRegisteredDevices":3})");
}

TEST(APIRecordsTest, ListsAndMissingRequiredFields) {
  // A JSON array decodes element by element into the vector, keeping order.
  const auto sessions = kDecoder.decode<std::vector<AuthSession>>(
      R"([{"id":"a","current":true},{"id":"b","current":false}])");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[0].current);
  // A Device without its other required fields fails to decode, and so does an Operation whose
  // status is null.
  EXPECT_THROW(kDecoder.decode<Device>(R"({"id":"d","name":"n"})"), JSONDecodingError);
  EXPECT_THROW(kDecoder.decode<Operation>(R"({"id":"o","status":null,"statusUrl":"s"})"),
               JSONDecodingError);
  // A date that does not parse is reported as a ClientError with case invalidResponse, not as a
  // JSONDecodingError like the shape errors above.
  EXPECT_EQ(thrownCase([] {
              kDecoder.decode<Subscription>(R"({"status":"active","paidUntil":"tomorrow"})");
            }),
            ClientError::invalidResponse);
}

}  // namespace
}  // namespace vz
