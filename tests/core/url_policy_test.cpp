/*
 * Table-driven checks of URLPolicy: which parsed URLs count as API or identity URLs, which
 * combinations of method, URL and body size a request may use, and which strings isIPv4Literal
 * accepts. Hosts come from Environment at run time, so the tables hold paths and shapes rather
 * than fixed host names. The helpers api and identity build https URLs on those hosts, and judge
 * parses a row's text before applying a policy predicate. A row therefore tests only the policy,
 * while a parse failure is reported on its own.
 */
#include "core/url_policy.h"

#include <gtest/gtest.h>

#include "core/environment.h"

namespace vz {
namespace {

// The rest is appended directly after the host, so it can start with a port such as ":443" or an
// empty ":" as well as a path.
std::string api(const std::string& rest) { return "https://" + Environment::apiHost() + rest; }
std::string identity(const std::string& rest) {
  return "https://" + Environment::identityHost() + rest;
}

// A parse failure is flagged by EXPECT_TRUE and also yields false, so a row expecting false still
// reports text that never parsed.
bool judge(bool (*test)(const URL&), const std::string& text) {
  const auto url = URL::parse(text);
  EXPECT_TRUE(url) << text;
  return url && test(*url);
}

// Rows cover the port (443 and an empty port pass, 8443 fails), the exact "/api/v1/" prefix, an
// admin segment anywhere after it, percent-encoded letters, fragments, any user information,
// scheme case, a trailing host dot, the identity host and a host hidden behind "@".
TEST(URLPolicyTest, APIURLs) {
  struct Row {
    std::string url;
    bool expected;
  };
  const Row rows[] = {
      {api("/api/v1/me"), true},
      {api(":443/api/v1/me"), true},
      {api(":8443/api/v1/me"), false},
      {api(":/api/v1/me"), true},  // an empty port is the default port
      {api("/api/v1"), false},
      {api("/api/v1/"), true},
      {api("/api/v2/me"), false},
      {api("/api/v1/devices?offset=0&limit=100"), true},
      {api("/api/v1/me?"), true},
      {api("/api/v1/x/admin/y"), false},
      {api("/api/v1/admin/"), false},
      {api("/api/v1/%61dmin/"), false},
      {api("/api/v1/administrator"), true},
      {api("/api/v1/me#top"), false},
      {api("/api/v1/me#"), false},
      {"https://user@" + Environment::apiHost() + "/api/v1/me", false},
      {"https://@" + Environment::apiHost() + "/api/v1/me", false},
      {"https://:pw@" + Environment::apiHost() + "/api/v1/me", false},
      {"http://" + Environment::apiHost() + "/api/v1/me", false},
      {"HTTPS://" + Environment::apiHost() + "/api/v1/me", false},
      {"https://" + Environment::apiHost() + "./api/v1/me", false},
      {"https://" + Environment::identityHost() + "/api/v1/me", false},
      {"https:/api/v1/me", false},
      {"https://" + Environment::apiHost() + "@evil.test/api/v1/me", false},
      // Dot segments would be resolved by the HTTP client after the prefix test.
      {api("/api/v1/operations/../../v2/x"), false},
      {api("/api/v1/./me"), false},
      {api("/api/v1/%2e%2e/%2E%2E/v2/x"), false},
      {api("/api/v1/.%2E/x"), false},
      {api("/api/v1/operations%2F..%2F..%2Fv2"), false},
      {api("/api/v1/me/.."), false},
      {api("/api/v1/..x/...y/.z"), true},
  };
  // The rows expect "admin" to be refused only as a whole segment, including its "%61dmin"
  // spelling, while "administrator" and names like "..x" or ".z" pass.
  for (const auto& row : rows) {
    EXPECT_EQ(judge(URLPolicy::isAPIURL, row.url), row.expected) << row.url;
  }
}

// The realm segment must match exactly and be followed by "/": a longer realm name, the bare realm
// without a slash, or dot segments escaping it all fail.
TEST(URLPolicyTest, IdentityURLs) {
  struct Row {
    std::string url;
    bool expected;
  };
  const Row rows[] = {
      {identity("/realms/tavixvpn/protocol/openid-connect/token"), true},
      {identity(":443/realms/tavixvpn/account/"), true},
      {identity(":444/realms/tavixvpn/account/"), false},
      {identity("/realms/tavixvpn/x?a=b"), true},
      {identity("/realms/other/protocol/openid-connect/token"), false},
      {identity("/realms/tavixvpnx/token"), false},
      {identity("/realms/tavixvpn"), false},
      {identity("/realms/tavixvpn/x#f"), false},
      {"https://u:p@" + Environment::identityHost() + "/realms/tavixvpn/x", false},
      {"http://" + Environment::identityHost() + "/realms/tavixvpn/x", false},
      {api("/realms/tavixvpn/x"), false},
      {identity("/realms/tavixvpn/../master/x"), false},
      {identity("/realms/tavixvpn/%2e%2e/master/x"), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(judge(URLPolicy::isIdentityURL, row.url), row.expected) << row.url;
  }
}

// allows judges method, path and body size together. A missing method counts as GET, and method
// names are case-sensitive. The token body limit is inclusive: 32768 bytes pass, 32769 fail, and a
// 0-byte body passes.
TEST(URLPolicyTest, AllowedRequests) {
  const std::string token = identity("/realms/tavixvpn/protocol/openid-connect/token");
  const std::string discovery = identity("/realms/tavixvpn/.well-known/openid-configuration");
  struct Row {
    std::string name;
    std::optional<std::string> method;
    std::string url;
    std::optional<std::size_t> bodySize;
    bool expected;
  };
  const Row rows[] = {
      {"device list with query", "GET", api("/api/v1/devices?offset=200&limit=100"), {}, true},
      {"identity record", "GET", api("/api/v1/identity"), {}, true},
      {"no method counts as GET", std::nullopt, api("/api/v1/me"), {}, true},
      {"lower-case get", "get", api("/api/v1/me"), {}, false},
      {"PUT", "PUT", api("/api/v1/me"), {}, false},
      {"PATCH", "PATCH", api("/api/v1/vpn/connections/c1"), {}, false},
      {"unknown API GET", "GET", api("/api/v1/customers"), {}, false},
      {"API GET with trailing slash", "GET", api("/api/v1/me/"), {}, false},
      {"operation poll", "GET", api("/api/v1/operations/op-1"), {}, true},
      {"connection fetch", "GET", api("/api/v1/vpn/connections/c1"), {}, true},
      {"connection list without slash", "GET", api("/api/v1/vpn/connections"), {}, false},
      {"connect", "POST", api("/api/v1/vpn/connections"), 40, true},
      {"renew", "POST", api("/api/v1/vpn/connections/c1/renew"), {}, true},
      {"switch", "POST", api("/api/v1/vpn/connections/c1/switch-location"), 20, true},
      {"POST to a connection id alone", "POST", api("/api/v1/vpn/connections/c1"), {}, false},
      {"device registration", "POST", api("/api/v1/devices"), 10, false},
      {"release", "DELETE", api("/api/v1/vpn/connections/c1"), {}, true},
      {"end session", "DELETE", api("/api/v1/me/auth-sessions/s1"), {}, true},
      {"end sessions without slash", "DELETE", api("/api/v1/me/auth-sessions"), {}, false},
      {"session list", "GET", api("/api/v1/me/auth-sessions"), {}, true},
      {"admin segment", "DELETE", api("/api/v1/vpn/connections/x/admin/y"), {}, false},
      {"dot segments under connections",
       "DELETE",
       api("/api/v1/vpn/connections/../../me"),
       {},
       false},
      {"token", "POST", token, 100, true},
      {"token with 32768 bytes", "POST", token, 32768, true},
      {"token with 32769 bytes", "POST", token, 32769, false},
      {"empty body", "POST", token, 0, true},
      {"token by GET", "GET", token, {}, false},
      {"discovery", "GET", discovery, {}, true},
      {"discovery with query", "GET", discovery + "?x=1", {}, false},
      {"discovery with empty query", "GET", discovery + "?", {}, false},
      {"key set", "GET", identity("/realms/tavixvpn/protocol/openid-connect/certs"), {}, true},
      {"account page", "GET", identity("/realms/tavixvpn/account/"), {}, false},
      {"other host", "GET", "https://example.test/api/v1/me", {}, false},
  };
  for (const auto& row : rows) {
    URLRequest request;
    request.url = URL::parse(row.url);
    ASSERT_TRUE(request.url) << row.name;
    request.method = row.method;
    // Rows with {} leave the body unset, which differs from a body of size 0.
    if (row.bodySize) request.body = Bytes(*row.bodySize, 'x');
    EXPECT_EQ(URLPolicy::allows(request), row.expected) << row.name << ": " << row.url;
  }
  // A default request has no URL and must be refused.
  EXPECT_FALSE(URLPolicy::allows(URLRequest{}));
}

// Only strict dotted quads pass: four decimal parts from 0 to 255, with no leading zeros, signs,
// spaces, hex, prefix length or IPv6 forms.
TEST(URLPolicyTest, IPv4Literals) {
  for (const char* text : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "192.168.100.200"}) {
    EXPECT_TRUE(isIPv4Literal(text)) << text;
  }
  for (const char* text :
       {"", "1.2.3", "1.2.3.4.5", "1.2.3.4.", ".1.2.3", "1..2.3", "01.2.3.4", "1.2.3.00",
        "256.1.1.1", "1.2.3.1000", " 1.2.3.4", "1.2.3.4 ", "+1.2.3.4", "-1.2.3.4", "::1",
        "::ffff:1.2.3.4", "0x1.2.3.4", "1.2.3.4/32", "00000000001.2.3.4"}) {
    EXPECT_FALSE(isIPv4Literal(text)) << text;
  }
}

}  // namespace
}  // namespace vz
