/*
 * Tests the JSON forms of the provider messages and TunnelPayload::endpointHost. RelayRequest is
 * built from a URLRequest and turned back into one with urlRequest(). The encoder writes keys in
 * sorted order and leaves out absent optionals. The decoder enforces required keys, absolute URLs,
 * padded base64 and unsigned counters. readyConnection supplies a complete connection that each
 * message and payload test reuses.
 */
#include "core/provider_messages.h"

#include <gtest/gtest.h>

#include "core/client_error.h"

namespace vz {
namespace {

using namespace std::chrono;

const Date kNow = sys_days(2026y / 6 / 1);

// A connection in state READY with a full Configuration whose endpoint host is a name, so
// endpointHost() must fall back to it when no resolved address is given.
Connection readyConnection() {
  return Connection{"c1",
                    "dev",
                    "loc",
                    "READY",
                    kNow + hours(1),
                    std::nullopt,
                    Configuration{"vpn.example.test",
                                  51820,
                                  JSON::encodeBase64(Bytes(32, 1)),
                                  {"10.8.0.2/32"},
                                  {"10.8.0.1"},
                                  {"0.0.0.0/0"},
                                  1420,
                                  25,
                                  3}};
}

// A bare GET encodes with an empty headers object and no body key. The 5 s timeout is not carried:
// urlRequest() always comes back with 60 s.
TEST(ProviderMessagesTest, RelayRequestFromABareRequest) {
  URLRequest request;
  request.url = URL::parse("https://api.example.test/api/v1/me");
  request.timeout = seconds(5);
  const RelayRequest relay(request);
  EXPECT_EQ(JSON::makeEncoder().encode(relay),
            R"({"headers":{},"method":"GET","url":"https://api.example.test/api/v1/me"})");
  EXPECT_EQ(relay.urlRequest().timeout, seconds(60));
  EXPECT_EQ(relay.urlRequest().body, std::nullopt);

  // A default URLRequest has no URL, and building a relay from it throws invalidIdentity.
  try {
    RelayRequest{URLRequest{}};
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(e, ClientError::invalidIdentity);
  }
}

TEST(ProviderMessagesTest, RelayRequestKeepsMethodHeadersAndBody) {
  URLRequest request;
  request.url = URL::parse("https://api.example.test/api/v1/vpn/connections?x=");
  request.method = "POST";
  request.headerFields = {{"Authorization", "Bearer t"}, {"Idempotency-Key", "k"}};
  request.body = Bytes{'{', '}'};
  request.timeout = seconds(5);
  const RelayRequest relay(request);
  const auto back = relay.urlRequest();
  EXPECT_EQ(back.url, request.url);
  EXPECT_EQ(back.method, "POST");
  EXPECT_EQ(back.headerFields, request.headerFields);
  EXPECT_EQ(back.body, request.body);
  EXPECT_EQ(back.timeout, seconds(60));

  // The body bytes '{' '}' are sent as padded base64, "e30=", and the text decodes back to an
  // equal relay.
  const auto text = JSON::makeEncoder().encode(relay);
  EXPECT_NE(text.find(R"("body":"e30=")"), std::string::npos) << text;
  EXPECT_EQ(JSON::makeDecoder().decode<RelayRequest>(text), relay);
}

// Each rejected document lacks exactly one thing: the headers key, an absolute URL, or base64
// padding on the body ("e30" instead of "e30="). A null body decodes as no body rather than an
// error.
TEST(ProviderMessagesTest, RelayRequestNeedsItsRequiredKeys) {
  const auto decoder = JSON::makeDecoder();
  EXPECT_THROW(decoder.decode<RelayRequest>(R"({"url":"https://h/","method":"GET"})"),
               JSONDecodingError);
  EXPECT_THROW(decoder.decode<RelayRequest>(R"({"url":"/rel","method":"GET","headers":{}})"),
               JSONDecodingError);
  EXPECT_THROW(decoder.decode<RelayRequest>(
                   R"({"url":"https://h/","method":"GET","headers":{},"body":"e30"})"),
               JSONDecodingError);
  EXPECT_EQ(
      decoder
          .decode<RelayRequest>(R"({"url":"https://h/","method":"GET","headers":{},"body":null})")
          .body,
      std::nullopt);
}

// Absent optionals (request, handshake) leave no key behind. The data bytes "ok" appear as "b2s=".
TEST(ProviderMessagesTest, MessagesLeaveOutAbsentParts) {
  const auto encoder = JSON::makeEncoder();
  EXPECT_EQ(encoder.encode(ProviderMessage{"health"}), R"({"action":"health"})");
  EXPECT_EQ(encoder.encode(TunnelHealth{false, std::nullopt, 1, 2}),
            R"({"blocked":false,"rxBytes":1,"txBytes":2})");
  EXPECT_EQ(encoder.encode(RelayResponse{Bytes{'o', 'k'}, 200}), R"({"data":"b2s=","status":200})");

  // The largest uint64 value, 18446744073709551615, round-trips as a counter, while a negative
  // count is a decoding error.
  const auto health = JSON::makeDecoder().decode<TunnelHealth>(
      R"({"blocked":true,"handshake":null,"rxBytes":18446744073709551615,"txBytes":0})");
  EXPECT_EQ(health, (TunnelHealth{true, std::nullopt, UINT64_MAX, 0}));
  EXPECT_THROW(
      JSON::makeDecoder().decode<TunnelHealth>(R"({"blocked":true,"rxBytes":-1,"txBytes":0})"),
      JSONDecodingError);
}

TEST(ProviderMessagesTest, PayloadRoundTripsInsideAMessage) {
  const ProviderMessage message{
      "replace", std::nullopt,
      TunnelPayload{readyConnection(), Bytes(32, 9), "203.0.113.7",
                    std::map<std::string, std::string>{{"api.example.test", "198.51.100.1"}}}};
  const auto text = JSON::makeEncoder().encode(message);
  EXPECT_EQ(JSON::makeDecoder().decode<ProviderMessage>(text), message);
  // The message has no request, so the encoded text must not mention that key at all.
  EXPECT_EQ(text.find("request"), std::string::npos);
}

// A resolved address is used only if it is a strict dotted quad. It needs four decimal parts, each
// 0–255, with no leading zero, sign, space, trailing dot or empty part; anything else, including a
// host name, throws invalidConfiguration. With no resolved address, the configured host name is
// returned.
TEST(ProviderMessagesTest, EndpointHost) {
  struct Row {
    std::optional<std::string> resolved;
    std::optional<std::string> expected;  // none: invalidConfiguration
  };
  const Row rows[] = {
      {std::nullopt, "vpn.example.test"}, {"10.0.0.1", "10.0.0.1"},    {"010.0.0.1", std::nullopt},
      {"10.0.0", std::nullopt},           {"10.0.0.1.", std::nullopt}, {"256.1.1.1", std::nullopt},
      {"+1.2.3.4", std::nullopt},         {"1..2.3", std::nullopt},    {"10.0.0.1 ", std::nullopt},
      {"vpn.example.test", std::nullopt},
  };
  // Each row either returns its expected host or throws invalidConfiguration, and a throw counts
  // only for rows whose expected value is none.
  for (const auto& row : rows) {
    const TunnelPayload payload{readyConnection(), Bytes(32, 9), row.resolved};
    try {
      EXPECT_EQ(payload.endpointHost(), row.expected) << row.resolved.value_or("(none)");
    } catch (const ClientError& e) {
      EXPECT_EQ(e, ClientError::invalidConfiguration);
      EXPECT_EQ(row.expected, std::nullopt) << row.resolved.value_or("(none)");
    }
  }
  // A configured host that is already an address is returned as is when nothing was resolved.
  auto address = readyConnection();
  address.configuration->endpointHost = "203.0.113.7";
  EXPECT_EQ((TunnelPayload{address, {}}).endpointHost(), "203.0.113.7");

  // Without a configuration there is no endpoint, so even a valid resolved address throws.
  auto bare = readyConnection();
  bare.configuration.reset();
  EXPECT_THROW((TunnelPayload{bare, {}, "10.0.0.1"}).endpointHost(), ClientError);
}

}  // namespace
}  // namespace vz
