// The packet-tunnel provider's search for the first handshake, on virtual time with a data plane
// that reports one when the test says so: how soon "connected" follows it, and how often the
// data plane is asked before and after the first seconds.
#include "tools/tunnel-service/tunnel_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "core/async/manual_executor.h"
#include "core/environment.h"
#include "core/json.h"

namespace vz::tunnel {
namespace {

using namespace std::chrono_literals;

class HandshakeOnDemandPlane final : public DataPlane {
 public:
  bool available() const override { return true; }
  bool cleanUpLeftovers() override { return false; }
  void start(const TunnelPayload&) override {}
  void replace(const TunnelPayload&) override {}
  void setBlocked(bool) override {}
  DataPlaneStats stats() override {
    ++asked;
    DataPlaneStats stats;
    if (handshake) stats.handshake = Date(std::chrono::seconds(1'800'000'000));
    return stats;
  }
  void stop() noexcept override {}
  std::uint32_t controlSocketMark() const override { return 0; }

  std::atomic<int> asked{0};
  std::atomic<bool> handshake{false};
};

Bytes startPayload(Date now) {
  Configuration configuration{"127.78.0.1",
                              51820,
                              JSON::encodeBase64(Bytes(32, 7)),
                              {"10.201.0.2/32"},
                              {"10.201.0.1"},
                              {"0.0.0.0/0"},
                              1420,
                              25,
                              1};
  Connection connection{"c1", "device-1", "eu", "READY", now + 1h, std::nullopt, configuration};
  std::map<std::string, std::string> control;
  for (const auto& host : controlHosts()) control.emplace(host, "127.0.0.1");
  const TunnelPayload payload{connection, Bytes(32, 9), std::string("127.78.0.1"), control};
  return JSON::makeEncoder().encodeBytes(payload);
}

TEST(TunnelProviderTest, ConnectedFollowsTheFirstHandshakeClosely) {
  const struct {
    const char* name;
    std::chrono::milliseconds handshakeAt;  // after the data plane's start
    std::chrono::milliseconds seenWithin;
  } rows[] = {
      {"during the first seconds", 3'000ms + 2ms, 20ms},
      {"later", 8'000ms + 2ms, TunnelProvider::kHandshakePoll},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ManualExecutor executor;
    auto owned = std::make_unique<HandshakeOnDemandPlane>();
    HandshakeOnDemandPlane& plane = *owned;
    ControlTransport::Options control;
    control.tls = ControlTransport::makeTLSContext(std::nullopt);
    TunnelStatus status = TunnelStatus::disconnected;
    TunnelProvider provider(executor, std::move(owned), nullptr, control,
                            [&](TunnelStatus s) { status = s; });

    provider.start(startPayload(executor.wallNow()));
    // The start runs on the provider's worker; the first look follows it at once.
    ASSERT_TRUE(executor.runUntil([&] { return executor.pendingTimers() == 1; }));
    const Uptime started = executor.uptime();
    std::vector<Uptime> asked = {started};
    Uptime handshake{};
    while (status != TunnelStatus::connected && executor.uptime() - started < 10s) {
      const int before = plane.asked;
      executor.advance(1ms);
      if (!plane.handshake && executor.uptime() - started >= row.handshakeAt) {
        handshake = executor.uptime();
        plane.handshake = true;
      }
      // A look that began waits for the worker's answer.
      ASSERT_TRUE(executor.runUntil(
          [&] { return executor.pendingTimers() == 1 || status == TunnelStatus::connected; }));
      if (plane.asked != before) asked.push_back(executor.uptime());
    }
    ASSERT_EQ(status, TunnelStatus::connected);
    EXPECT_LE(executor.uptime() - handshake, row.seenWithin);

    // Often at first, seldom after: never busier than that.
    for (std::size_t i = 1; i < asked.size(); ++i) {
      const auto expected = asked[i - 1] - started < TunnelProvider::kFirstHandshakePeriod
                                ? Uptime(TunnelProvider::kFirstHandshakePoll)
                                : Uptime(TunnelProvider::kHandshakePoll);
      ASSERT_EQ(asked[i] - asked[i - 1], expected) << "look " << i;
    }
  }
}

}  // namespace
}  // namespace vz::tunnel
