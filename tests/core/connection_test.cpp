/*
 * Tests Connection and Configuration validation, IPv4 CIDR parsing, list size limits and JSON
 * coding. Each table test starts from a known-good connection or configuration, applies one row's
 * change, and compares the thrown ClientError case, or none, using the failure helper. Two
 * combined rows pin the order of checks: a missing configuration is reported before an ended
 * lease, and an ended lease before a bad configuration's contents.
 */
#include "core/connection.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/client_error.h"

namespace vz {
namespace {

using namespace std::chrono;

// A fixed reference time is passed to validate, so lease results do not depend on the wall clock.
const Date kNow = sys_days(2026y / 6 / 1);
// 32 bytes, not all zero.
const std::string kKey = JSON::encodeBase64(Bytes(32, 7));

Configuration goodConfiguration() {
  return Configuration{
      "vpn-1.example.test", 51820, kKey, {"10.8.0.2/32"}, {"10.8.0.1"}, {"0.0.0.0/0"}, 1420, 25, 7};
}

// The lease ends one hour after kNow, the status is upper-case READY, and device and location
// match the arguments validate receives below.
Connection goodConnection() {
  return Connection{
      "c1", "dev", "loc", "READY", kNow + hours(1), std::nullopt, goodConfiguration()};
}

// Returns the ClientError case that fn throws, or nullopt when it returns normally; any other
// exception escapes and fails the test.
std::optional<ClientError::Case> failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ClientError& e) {
    return e.errorCase();
  }
  return std::nullopt;
}

TEST(ConnectionTest, ValidateChecksInOrder) {
  struct Row {
    const char* name;
    std::function<void(Connection&)> change;
    std::optional<ClientError::Case> expected;
  };
  // A lease that ends exactly at kNow already counts as expired, and the status must equal READY
  // with its case intact.
  const Row rows[] = {
      {"good", [](Connection&) {}, std::nullopt},
      {"other device", [](Connection& c) { c.deviceId = "dev2"; },
       ClientError::invalidConfiguration},
      {"other location", [](Connection& c) { c.locationId = "LOC"; },
       ClientError::invalidConfiguration},
      {"pending", [](Connection& c) { c.status = "PENDING"; }, ClientError::invalidConfiguration},
      {"ready in lower case", [](Connection& c) { c.status = "ready"; },
       ClientError::invalidConfiguration},
      {"no configuration", [](Connection& c) { c.configuration.reset(); },
       ClientError::invalidConfiguration},
      {"lease ends now", [](Connection& c) { c.leaseExpiresAt = kNow; }, ClientError::expiredLease},
      {"ended lease wins over a bad configuration",
       [](Connection& c) {
         // One second past the lease end, with MTU 1 also out of range, still gives expiredLease,
         // so the lease is checked before the configuration's contents.
         c.leaseExpiresAt = kNow - seconds(1);
         c.configuration->mtu = 1;
       },
       ClientError::expiredLease},
      {"missing configuration wins over an ended lease",
       [](Connection& c) {
         // An absent configuration, unlike a bad one, is reported as invalidConfiguration ahead of
         // the ended lease.
         c.leaseExpiresAt = kNow - seconds(1);
         c.configuration.reset();
       },
       ClientError::invalidConfiguration},
      {"bad configuration", [](Connection& c) { c.configuration->mtu = 1; },
       ClientError::invalidConfiguration},
  };
  for (const auto& row : rows) {
    // Each row gets a fresh good connection, so one row's change never carries into the next.
    auto connection = goodConnection();
    row.change(connection);
    EXPECT_EQ(failure([&] { connection.validate("dev", "loc", kNow); }), row.expected) << row.name;
  }
}

TEST(ConnectionTest, ConfigurationRules) {
  const std::string label63(63, 'a');
  // Three 63-character labels, one of 61 and three dots make 189 + 61 + 3 = 253, the longest host
  // accepted; adding one more b gives 254, which is refused.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(host253.size(), 253u);
  struct Row {
    const char* name;
    std::function<void(Configuration&)> change;
    bool valid;
  };
  // Host labels allow hyphens only inside, ASCII letters and digits only, no empty label and no
  // leading or trailing dot; a dotted IPv4 literal also passes. Ports run from 1 to 65535, MTU
  // from 576 to 9000, and keep-alive from 0 to 65535. The key must decode to exactly 32 bytes with
  // padding and no line break, and configurationRevision is not checked.
  const Row rows[] = {
      {"good", [](Configuration&) {}, true},
      {"253-character host", [&](Configuration& c) { c.endpointHost = host253; }, true},
      {"254-character host", [&](Configuration& c) { c.endpointHost = host253 + "b"; }, false},
      {"63-character label", [&](Configuration& c) { c.endpointHost = label63 + ".test"; }, true},
      {"64-character label", [&](Configuration& c) { c.endpointHost = label63 + "a.test"; }, false},
      {"empty host", [](Configuration& c) { c.endpointHost = ""; }, false},
      {"inner hyphen", [](Configuration& c) { c.endpointHost = "a-b.test"; }, true},
      {"leading hyphen", [](Configuration& c) { c.endpointHost = "-ab.test"; }, false},
      {"trailing hyphen", [](Configuration& c) { c.endpointHost = "ab-.test"; }, false},
      {"underscore", [](Configuration& c) { c.endpointHost = "a_b.test"; }, false},
      {"space", [](Configuration& c) { c.endpointHost = "a b.test"; }, false},
      {"trailing dot", [](Configuration& c) { c.endpointHost = "ab.test."; }, false},
      {"leading dot", [](Configuration& c) { c.endpointHost = ".ab.test"; }, false},
      {"double dot", [](Configuration& c) { c.endpointHost = "ab..test"; }, false},
      {"non-ASCII letter", [](Configuration& c) { c.endpointHost = "\xC3\xA9.test"; }, false},
      {"IPv4 host", [](Configuration& c) { c.endpointHost = "203.0.113.7"; }, true},
      {"port 0", [](Configuration& c) { c.endpointPort = 0; }, false},
      {"port 1", [](Configuration& c) { c.endpointPort = 1; }, true},
      {"port 65535", [](Configuration& c) { c.endpointPort = 65535; }, true},
      {"port 65536", [](Configuration& c) { c.endpointPort = 65536; }, false},
      {"zero key", [](Configuration& c) { c.serverPublicKey = JSON::encodeBase64(Bytes(32, 0)); },
       false},
      {"31-byte key",
       [](Configuration& c) { c.serverPublicKey = JSON::encodeBase64(Bytes(31, 1)); }, false},
      {"33-byte key",
       [](Configuration& c) { c.serverPublicKey = JSON::encodeBase64(Bytes(33, 1)); }, false},
      {"key with line break",
       [](Configuration& c) { c.serverPublicKey.insert(c.serverPublicKey.begin() + 20, '\n'); },
       false},
      {"key without padding", [](Configuration& c) { c.serverPublicKey.pop_back(); }, false},
      {"no addresses", [](Configuration& c) { c.assignedAddresses.clear(); }, false},
      {"address without prefix", [](Configuration& c) { c.assignedAddresses = {"10.8.0.2"}; },
       false},
      {"second address bad",
       [](Configuration& c) {
         // Every address is checked, not just the first: the /33 in the second entry fails.
         c.assignedAddresses = {"10.8.0.2/32", "10.8.0.3/33"};
       },
       false},
      {"no DNS servers", [](Configuration& c) { c.dnsServers.clear(); }, false},
      {"DNS with leading zero", [](Configuration& c) { c.dnsServers = {"10.8.0.01"}; }, false},
      {"route twice",
       [](Configuration& c) {
         c.allowedIPs = {"0.0.0.0/0", "0.0.0.0/0"};
       },
       false},
      {"route and another", [](Configuration& c) { c.allowedIPs.push_back("10.0.0.0/8"); }, false},
      {"other route", [](Configuration& c) { c.allowedIPs = {"0.0.0.0/00"}; }, false},
      {"no routes", [](Configuration& c) { c.allowedIPs.clear(); }, false},
      {"MTU 575", [](Configuration& c) { c.mtu = 575; }, false},
      {"MTU 576", [](Configuration& c) { c.mtu = 576; }, true},
      {"MTU 9000", [](Configuration& c) { c.mtu = 9000; }, true},
      {"MTU 9001", [](Configuration& c) { c.mtu = 9001; }, false},
      {"keep-alive 0", [](Configuration& c) { c.persistentKeepalive = 0; }, true},
      {"keep-alive 65535", [](Configuration& c) { c.persistentKeepalive = 65535; }, true},
      {"keep-alive -1", [](Configuration& c) { c.persistentKeepalive = -1; }, false},
      {"keep-alive 65536", [](Configuration& c) { c.persistentKeepalive = 65536; }, false},
      {"revision not checked", [](Configuration& c) { c.configurationRevision = -5; }, true},
  };
  for (const auto& row : rows) {
    auto configuration = goodConfiguration();
    row.change(configuration);
    // Valid rows expect no error; every invalid row expects invalidConfiguration, whichever field
    // broke.
    EXPECT_EQ(failure([&] { configuration.validate(); }),
              row.valid ? std::nullopt : std::optional(ClientError::invalidConfiguration))
        << row.name;
  }
}

TEST(ConnectionTest, IPv4CIDRTakesOnlyPlainDecimalPrefixes) {
  struct Row {
    const char* text;
    std::optional<int> prefix;  // none: refused
  };
  // A prefix is accepted only as plain decimal 0 to 32 with no leading zero, sign, hex form or
  // whitespace, and the address octets must not have leading zeros either.
  const Row rows[] = {
      {"10.0.0.1/32", 32},
      {"0.0.0.0/0", 0},
      {"10.0.0.1/8", 8},
      {"10.0.0.1/10", 10},
      {"10.0.0.1/26", 26},
      // Read as octal by libnl and other C parsers: "/032" would become /26, "/010" /8.
      {"10.201.0.2/032", std::nullopt},
      {"10.0.0.1/010", std::nullopt},
      {"10.0.0.1/00", std::nullopt},
      {"10.0.0.1/000000000000000000032", std::nullopt},
      {"10.0.0.1/+24", std::nullopt},
      {"10.0.0.1/-0", std::nullopt},
      {"10.0.0.1/-1", std::nullopt},
      {"10.0.0.1/+", std::nullopt},
      {"10.0.0.1/33", std::nullopt},
      {"10.0.0.1/100", std::nullopt},
      {"10.0.0.1/0x10", std::nullopt},
      {"10.0.0.1/99999999999999999999999", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"10.0.0.1/", std::nullopt},
      {"10.0.0.1/2 4", std::nullopt},
      {"10.0.0.1/ 24", std::nullopt},
      {"10.0.0.1/24 ", std::nullopt},
      {"10.0.0.1/24/", std::nullopt},
      {"10.0.0.01/24", std::nullopt},
      {"/24", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto parsed = parseIPv4CIDR(row.text);
    // Compares only the parsed prefix, and requires isValidIPv4CIDR to agree with parseIPv4CIDR on
    // every row.
    EXPECT_EQ(parsed ? std::optional(parsed->prefixLength) : std::nullopt, row.prefix) << row.text;
    EXPECT_EQ(isValidIPv4CIDR(row.text), row.prefix.has_value()) << row.text;
  }
  // The address comes back without its prefix.
  EXPECT_EQ(parseIPv4CIDR("10.8.0.2/24")->address, "10.8.0.2");
}

TEST(ConnectionTest, OversizedListsAreNamedAndRefused) {
  struct Row {
    const char* name;
    std::function<void(Configuration&)> change;
    std::optional<std::string> oversized;
  };
  const auto addresses = [](std::size_t count) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back("10.8." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32");
    }
    return list;
  };
  // The limits are 64 assigned addresses, 16 DNS servers and 256 allowed IPs; the message names
  // the limit and the actual count.
  const Row rows[] = {
      {"64 addresses", [&](Configuration& c) { c.assignedAddresses = addresses(64); }, {}},
      {"65 addresses", [&](Configuration& c) { c.assignedAddresses = addresses(65); },
       "more than 64 assigned addresses (65)"},
      {"20000 addresses", [&](Configuration& c) { c.assignedAddresses = addresses(20000); },
       "more than 64 assigned addresses (20000)"},
      {"16 DNS servers",
       [](Configuration& c) { c.dnsServers = std::vector<std::string>(16, "10.8.0.1"); },
       {}},
      {"17 DNS servers",
       [](Configuration& c) { c.dnsServers = std::vector<std::string>(17, "10.8.0.1"); },
       "more than 16 DNS servers (17)"},
      {"257 allowed IPs",
       [](Configuration& c) { c.allowedIPs = std::vector<std::string>(257, "0.0.0.0/0"); },
       "more than 256 allowed IPs (257)"},
  };
  for (const auto& row : rows) {
    auto configuration = goodConfiguration();
    row.change(configuration);
    // oversizedList gives the message for a list over its limit, or nullopt, and validate must
    // refuse exactly the rows that have a message.
    EXPECT_EQ(configuration.oversizedList(), row.oversized) << row.name;
    if (row.oversized) {
      EXPECT_EQ(failure([&] { configuration.validate(); }), ClientError::invalidConfiguration)
          << row.name;
    } else {
      EXPECT_EQ(failure([&] { configuration.validate(); }), std::nullopt) << row.name;
    }
  }
}

TEST(ConnectionTest, CodingRoundTripsAndOmitsAbsentFields) {
  const auto connection = goodConnection();
  const auto text = JSON::makeEncoder().encode(connection);
  // lastHandshakeAt is nullopt in goodConnection and must be left out of the text, not written as
  // null.
  EXPECT_EQ(text.find("lastHandshakeAt"), std::string::npos);
  // The first 35 characters pin the key order: configuration is the first key, and allowedIPs is
  // the first key inside it.
  EXPECT_EQ(text.substr(0, 35), R"({"configuration":{"allowedIPs":["0.)");
  EXPECT_EQ(JSON::makeDecoder().decode<Connection>(text), connection);

  auto pending = nlohmann::json::parse(text);
  pending["configuration"] = nullptr;
  // A null configuration decodes to nullopt, and a timestamp with fractional seconds and a +00:00
  // offset keeps its 250 milliseconds.
  pending["lastHandshakeAt"] = "2026-06-01T00:00:00.250+00:00";
  const auto decoded = JSON::makeDecoder().decode<Connection>(pending.dump());
  EXPECT_EQ(decoded.configuration, std::nullopt);
  EXPECT_EQ(decoded.lastHandshakeAt, kNow + milliseconds(250));

  pending["configuration"] = nlohmann::json::parse(text)["configuration"];
  // configurationRevision is required when decoding, even though validate ignores its value.
  pending["configuration"].erase("configurationRevision");
  EXPECT_THROW(JSON::makeDecoder().decode<Connection>(pending.dump()), JSONDecodingError);
}

}  // namespace
}  // namespace vz
