#include "app/system/extension_activation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/platform/logger.h"
#include "core/async/manual_executor.h"
#include "core/async/task_handle.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "tests/support/fake_system_extension_requests.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

std::optional<ClientError::Case> clientErrorOf(const TaskHandle<>& handle) {
  try {
    handle.result();
  } catch (const ClientError& e) {
    return e.errorCase();
  }
  return std::nullopt;
}

class ExtensionActivationTest : public ::testing::Test {
 protected:
  ~ExtensionActivationTest() override { executor.advance(200s); }

  TaskHandle<> activate() {
    auto handle = spawn(executor, activation->activate());
    executor.runUntilIdle();
    return handle;
  }

  ManualExecutor executor;
  std::vector<Logger::Line> lines;
  Logger::CaptureGuard capture{[this](const Logger::Line& line) { lines.push_back(line); }};
  std::optional<bool> use = true;
  std::string path = "/usr/bin/vudedarezor";
  std::shared_ptr<FakeSystemExtensionRequests> requests =
      std::make_shared<FakeSystemExtensionRequests>();
  std::shared_ptr<ExtensionActivation> activation = ExtensionActivation::create(
      executor, requests, ActivationSettings{[this] { return use; }, [this] { return path; }});
};

TEST_F(ExtensionActivationTest, SwitchAndInstallPrefixAreCheckedBeforeAnyRequest) {
  struct Row {
    const char* name;
    std::optional<bool> use;
    std::string path;
    std::optional<ClientError::Case> expected;
  };
  const Row rows[] = {
      {"switch missing, build folder", std::nullopt, "/home/u/build/vudedarezor", std::nullopt},
      {"switch off, build folder", false, "/home/u/build/vudedarezor", std::nullopt},
      {"build folder", true, "/home/u/build/vudedarezor", ClientError::installInApplications},
      {"other prefix", true, "/opt/vudedarezor/bin/vudedarezor",
       ClientError::installInApplications},
      {"prefix without its slash", true, "/usr", ClientError::installInApplications},
      {"prefix as part of a name", true, "/usrx/bin/vudedarezor",
       ClientError::installInApplications},
      {"no executable path", true, "", ClientError::installInApplications},
  };
  for (const auto& row : rows) {
    use = row.use;
    path = row.path;
    auto activated = activate();
    ASSERT_TRUE(activated.isDone()) << row.name;
    EXPECT_EQ(clientErrorOf(activated), row.expected) << row.name;
  }
  EXPECT_TRUE(requests->submitted.empty());
}

TEST_F(ExtensionActivationTest, EachAnswerEndsTheWaitOnce) {
  struct Row {
    const char* name;
    std::function<void(FakeSystemExtensionRequests&)> answer;
    std::optional<ClientError::Case> expected;
    Logger::Level level;
    std::string message;
  };
  const Row rows[] = {
      {"needs approval", [](auto& r) { r.needsApproval(); },
       ClientError::systemExtensionApprovalRequired, Logger::Level::info,
       "VPN extension validated; waiting for macOS user approval"},
      {"completed", [](auto& r) { r.finish(0); }, std::nullopt, Logger::Level::info,
       "VPN extension activation finished with result 0"},
      {"completes after a restart", [](auto& r) { r.finish(1); },
       ClientError::systemExtensionRestartNeeded, Logger::Level::info,
       "VPN extension activation finished with result 1"},
      {"failed", [](auto& r) { r.fail("vudedarezor.tunnel-service", 13); },
       ClientError::tunnelUnavailable, Logger::Level::error,
       "VPN extension activation failed: vudedarezor.tunnel-service code 13"},
  };
  for (const auto& row : rows) {
    lines.clear();
    auto activated = activate();
    ASSERT_FALSE(activated.isDone()) << row.name;
    EXPECT_EQ(requests->submitted.back(), Environment::tunnelBundleIdentifier());
    row.answer(*requests);
    executor.runUntilIdle();
    ASSERT_TRUE(activated.isDone()) << row.name;
    EXPECT_EQ(clientErrorOf(activated), row.expected) << row.name;
    ASSERT_EQ(lines.size(), 1u) << row.name;
    EXPECT_EQ(lines[0].subsystem, "zez.uviduvureda.zivud");
    EXPECT_EQ(lines[0].category, "ExtensionActivation");
    EXPECT_EQ(lines[0].level, row.level) << row.name;
    EXPECT_EQ(lines[0].message, row.message) << row.name;
    // The time-out was disarmed with the answer.
    EXPECT_EQ(executor.pendingTimers(), 0u) << row.name;
  }
  EXPECT_EQ(requests->submitted.size(), 4u);
}

TEST_F(ExtensionActivationTest, ApprovalThenALaterFinishOnlyLogsAndTheNextPrepareSucceeds) {
  auto first = activate();
  requests->needsApproval();
  executor.runUntilIdle();
  EXPECT_EQ(clientErrorOf(first), ClientError::systemExtensionApprovalRequired);

  // The user approves; the old request's answer arrives while nothing waits.
  requests->finish(0);
  executor.runUntilIdle();
  EXPECT_EQ(lines.size(), 2u);

  auto second = activate();
  EXPECT_EQ(requests->submitted.size(), 2u);
  requests->finish(0);
  executor.runUntilIdle();
  ASSERT_TRUE(second.isDone());
  second.result();
}

TEST_F(ExtensionActivationTest, ASecondCallWhileInFlightFailsAtOnceAndTheFirstTimesOut) {
  auto first = activate();
  executor.advance(30s);
  auto second = activate();
  ASSERT_TRUE(second.isDone());
  EXPECT_EQ(clientErrorOf(second), ClientError::systemExtensionApprovalRequired);
  EXPECT_EQ(requests->submitted.size(), 1u);

  executor.advance(89'999ms);
  EXPECT_FALSE(first.isDone());
  executor.advance(1ms);
  ASSERT_TRUE(first.isDone());
  EXPECT_EQ(clientErrorOf(first), ClientError::systemExtensionApprovalRequired);
  EXPECT_TRUE(lines.empty());

  // An answer after the time-out is only logged.
  requests->finish(0);
  executor.runUntilIdle();
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ExtensionActivationTest, ACancelledCallerFailsWithCancellationAfterSuccess) {
  auto activated = activate();
  activated.cancel();
  executor.runUntilIdle();
  EXPECT_FALSE(activated.isDone());  // the wait itself does not end on cancellation
  requests->finish(0);
  executor.runUntilIdle();
  ASSERT_TRUE(activated.isDone());
  EXPECT_THROW(activated.result(), CancellationError);
}

TEST_F(ExtensionActivationTest, ARequestThatCannotBeSubmittedLeavesNothingInFlight) {
  requests->submitError = std::make_exception_ptr(std::runtime_error("no service socket"));
  auto failed = activate();
  ASSERT_TRUE(failed.isDone());
  EXPECT_THROW(failed.result(), std::runtime_error);
  EXPECT_EQ(executor.pendingTimers(), 0u);

  auto next = activate();
  EXPECT_EQ(requests->submitted.size(), 1u);
  requests->finish(0);
  executor.runUntilIdle();
  ASSERT_TRUE(next.isDone());
  next.result();
}

TEST(ActivationSettingsTest, ReadsTheSwitchOnlyAsABoolean) {
  struct Row {
    const char* name;
    std::optional<std::string> content;
    std::optional<bool> expected;
  };
  const Row rows[] = {
      {"true", R"({"UseSystemExtension": true})", true},
      {"false", R"({"UseSystemExtension": false, "other": 1})", false},
      {"a string", R"({"UseSystemExtension": "true"})", std::nullopt},
      {"a number", R"({"UseSystemExtension": 1})", std::nullopt},
      {"missing", R"({"Other": true})", std::nullopt},
      {"not an object", R"([true])", std::nullopt},
      {"not JSON", "UseSystemExtension = true", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  const auto file = std::filesystem::path(::testing::TempDir()) / "activation-info.json";
  for (const auto& row : rows) {
    std::filesystem::remove(file);
    if (row.content) std::ofstream(file) << *row.content;
    EXPECT_EQ(readUseSystemExtension(file), row.expected) << row.name;
  }
  std::filesystem::remove(file);

  EXPECT_FALSE(currentExecutablePath().empty());
  EXPECT_TRUE(std::filesystem::path(currentExecutablePath()).is_absolute());
}

}  // namespace
}  // namespace vz
