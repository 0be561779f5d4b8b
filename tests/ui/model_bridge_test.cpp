/*
 * Tests how the model bridge turns what a model source publishes into the texts and properties the
 * UI reads. Each test builds a source on a manual executor, connects a bridge to it, changes the
 * source and checks the bridge's accessors or signals. The source must be constructed before the
 * bridge, which takes it by reference and listens to it from then on.
 */
#include "app/ui/model_bridge.h"

#include <gtest/gtest.h>

#include "tests/ui/ui_fixture.h"

namespace vz {
namespace {

using test::ScriptedSource;

// The expected texts show the unit rounding: 895,000 / 1024 = 874.02 gives "874 KB", and 1,048,575
// bytes is 1023.999 KB, which rounds up into "1.0 MB". Kilobytes carry no decimals, megabytes one
// and gigabytes two.
TEST(ModelBridge, ByteCountsUseBinaryUnits) {
  struct Row {
    std::uint64_t bytes;
    const char* text;
  };
  const Row rows[] = {
      {0, "0 bytes"},          {1, "1 byte"},
      {1023, "1023 bytes"},    {1024, "1 KB"},
      {895'000, "874 KB"},     {1024 * 1024 - 1, "1.0 MB"},
      {4'308'000, "4.1 MB"},   {5ull * 1024 * 1024 * 1024, "5.00 GB"},
      {UINT64_MAX, "8.00 EB"},  // shown as the largest signed 64-bit value
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ModelBridge::formatByteCount(row.bytes), row.text) << row.bytes;
  }
}

// Publishing the same phase or counters twice must raise one signal each; the second set of
// counters, 10 and 20, shows the first value is the received count.
TEST(ModelBridge, SignalsOnlyFieldsThatChanged) {
  ManualExecutor executor;
  ScriptedSource source((test::qtApp(), executor), false, {"vudedarezor"});
  ModelBridge bridge(source, executor);
  int phaseSignals = 0;
  int counterSignals = 0;
  QObject::connect(&bridge, &ModelBridge::phaseChanged, [&] { ++phaseSignals; });
  QObject::connect(&bridge, &ModelBridge::countersChanged, [&] { ++counterSignals; });
  source.setPhase("connected");
  source.setPhase("connected");
  source.setCounters(10, 20);
  source.setCounters(10, 20);
  EXPECT_EQ(phaseSignals, 1);
  EXPECT_EQ(counterSignals, 1);
  EXPECT_EQ(bridge.phase(), "connected");
  EXPECT_EQ(bridge.receivedText(), "10 bytes");
}

// The plan's name is trimmed of spaces while paid; after the executor's wall clock moves two
// hours, paidUntil lies an hour in the past.
TEST(ModelBridge, ThePlanIsJudgedAgainstTheExecutorsDate) {
  ManualExecutor executor;
  ScriptedSource source((test::qtApp(), executor), false, {"vudedarezor"});
  ModelBridge bridge(source, executor);
  Subscription subscription;
  subscription.status = "active";
  subscription.plan = Subscription::Plan{" Tavix "};
  subscription.paidUntil = executor.wallNow() + std::chrono::hours(1);
  source.setSubscription(subscription);
  EXPECT_EQ(bridge.activePlanName(), "Tavix");
  executor.jumpWallClock(std::chrono::hours(2));
  // The same subscription is published again so the bridge reads it against the moved clock.
  source.setSubscription(subscription);
  EXPECT_TRUE(bridge.hasSubscription());
  // An expired subscription still counts as present but names no active plan.
  EXPECT_EQ(bridge.activePlanName(), "");
}

TEST(ModelBridge, PreviewStartFillsTheFixturesTheFlagsAskFor) {
  ManualExecutor executor;
  struct Row {
    std::vector<std::string> arguments;
    QString phase;
    bool customer;
    bool allowed;
    QString plan;
    QString language;
    QString received;
  };
  // "--welcome" overrides "--connected" in the phase yet keeps the connected counters, and
  // "--language" with no value leaves English.
  const Row rows[] = {
      {{"vz", "--preview"}, "disconnected", true, true, "VudedareZOR Tavix", "en", "0 bytes"},
      {{"vz", "--preview", "--connected"},
       "connected",
       true,
       true,
       "VudedareZOR Tavix",
       "en",
       "4.1 MB"},
      {{"vz", "--preview", "--no-plan", "--connected"},
       "connected",
       true,
       false,
       "",
       "en",
       "4.1 MB"},
      {{"vz", "--preview", "--welcome", "--connected"},
       "signedOut",
       false,
       false,
       "VudedareZOR Tavix",
       "en",
       "4.1 MB"},
      {{"vz", "--preview", "--language", "de"},
       "disconnected",
       true,
       true,
       "VudedareZOR Tavix",
       "de",
       "0 bytes"},
      {{"vz", "--preview", "--language"},
       "disconnected",
       true,
       true,
       "VudedareZOR Tavix",
       "en",
       "0 bytes"},
  };
  for (const auto& row : rows) {
    // The last argument names the row, so a bare "--language" is traced as itself.
    SCOPED_TRACE(row.arguments.back());
    FakeModelSource source(executor, row.arguments);
    ModelBridge bridge(source, executor);
    // start() fills the fixtures only after the bridge is connected, so the bridge sees every
    // published field.
    source.start();
    EXPECT_EQ(bridge.phase(), row.phase);
    EXPECT_EQ(bridge.hasCustomer(), row.customer);
    EXPECT_EQ(bridge.accessAllowed(), row.allowed);
    EXPECT_EQ(bridge.activePlanName(), row.plan);
    EXPECT_EQ(bridge.language(), row.language);
    EXPECT_EQ(bridge.receivedText(), row.received);
    EXPECT_EQ(bridge.selectedLocation(), "eu");
    EXPECT_EQ(bridge.locations()->count(), 2);
  }
}

}  // namespace
}  // namespace vz
