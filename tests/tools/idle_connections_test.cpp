// Which connections the tunnel service closes for silence, on virtual time.
#include "tools/tunnel-service/idle_connections.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/async/manual_executor.h"

namespace vz::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(IdleConnectionsTest, ClosesSilentConnectionsThatDidNotSubscribe) {
  ManualExecutor executor;
  std::vector<IdleConnections::ClientId> closed;
  IdleConnections idle(executor, 60s, [&](IdleConnections::ClientId c) { closed.push_back(c); });
  idle.opened(1);  // never sends anything
  idle.opened(2);  // sends now and then
  idle.opened(3);  // subscribes
  idle.opened(4);  // goes away on its own
  idle.opened(5);  // requests, then subscribes

  executor.advance(30s);
  idle.requested(2, false);
  idle.requested(3, true);
  idle.requested(5, false);
  idle.closed(4);
  executor.advance(29s);
  EXPECT_TRUE(closed.empty());
  executor.advance(1s);
  EXPECT_EQ(closed, (std::vector<IdleConnections::ClientId>{1}));

  idle.requested(5, true);
  executor.advance(29s);  // 89 s: client 2 was last heard of at 30 s
  EXPECT_EQ(closed, (std::vector<IdleConnections::ClientId>{1}));
  executor.advance(1s);
  EXPECT_EQ(closed, (std::vector<IdleConnections::ClientId>{1, 2}));

  // Subscribers stay, and closed ones are not closed again.
  executor.advance(10min);
  EXPECT_EQ(closed, (std::vector<IdleConnections::ClientId>{1, 2}));
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST(IdleConnectionsTest, LeavesNoTimerBehind) {
  ManualExecutor executor;
  {
    IdleConnections idle(executor, 60s, [](IdleConnections::ClientId) { FAIL(); });
    idle.opened(1);
    EXPECT_EQ(executor.pendingTimers(), 1u);
  }
  EXPECT_EQ(executor.pendingTimers(), 0u);
  executor.advance(2min);
}

}  // namespace
}  // namespace vz::tunnel
