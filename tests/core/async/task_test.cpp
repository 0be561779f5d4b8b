/*
 * Tests the coroutine Task type on a ManualExecutor. It checks that results and exceptions pass
 * unchanged through nested co_awaits, that a long loop of children finishing without suspension
 * completes, that lambda captures outlive the caller's copy, and that spawn defers the first step
 * to the executor. Each test spawns a task, drives the executor by virtual time or until idle,
 * then reads the TaskHandle.
 */
#include "core/async/task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/async/manual_executor.h"
#include "core/async/sleep.h"
#include "core/async/task_handle.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

struct Marked : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sleeps for one virtual second only when suspendFirst is set, so each row chooses whether the
// value or error comes before or after a resume; the exception message records which path threw.
Task<int> leaf(bool suspendFirst, bool fail) {
  if (suspendFirst) co_await sleep(1s);
  if (fail) throw Marked(suspendFirst ? "after" : "before");
  co_return 7;
}

// Adds one to the leaf's 7, giving 8; a Marked thrown by the leaf passes through here uncaught.
Task<int> middle(bool suspendFirst, bool fail) { co_return co_await leaf(suspendFirst, fail) + 1; }

// Catches Marked two levels above where it was thrown, so a failing row yields "caught before" or
// "caught after" instead of the number.
Task<std::string> grandparent(bool suspendFirst, bool fail) {
  try {
    co_return std::to_string(co_await middle(suspendFirst, fail));
  } catch (const Marked& e) {
    co_return std::string("caught ") + e.what();
  }
}

TEST(TaskTest, ValuesAndErrorsCrossTwoLevelsUnchanged) {
  struct Row {
    bool suspendFirst;
    bool fail;
    std::string expected;
  };
  const Row rows[] = {{false, false, "8"},
                      {true, false, "8"},
                      {false, true, "caught before"},
                      {true, true, "caught after"}};
  for (const auto& row : rows) {
    ManualExecutor executor;
    auto handle = spawn(executor, grandparent(row.suspendFirst, row.fail));
    // One virtual second is enough to wake the leaf's sleep in the suspending rows; the other rows
    // finish on the first turn.
    executor.advance(1s);
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result(), row.expected) << row.suspendFirst << row.fail;
  }
}

Task<int> one() { co_return 1; }

// Each one() finishes without suspending, and the million iterations run without the call stack
// growing with each child.
Task<long> sumOfManyChildren(int count) {
  long sum = 0;
  for (int i = 0; i < count; ++i) sum += co_await one();
  co_return sum;
}

TEST(TaskTest, AMillionChildrenThatCompleteAtOnceDoNotGrowTheStack) {
  ManualExecutor executor;
  auto handle = spawn(executor, sumOfManyChildren(1'000'000));
  executor.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_EQ(handle.result(), 1'000'000);
}

TEST(TaskTest, SpawnedLambdaKeepsItsCapturesForTheWholeTask) {
  ManualExecutor executor;
  auto text = std::make_shared<std::string>("kept");
  auto handle = spawn(executor, [text]() -> Task<std::string> {
    co_await sleep(5s);
    co_return *text + "!";
  });
  // After this reset the lambda's capture is the only owner, so "kept!" shows the captured pointer
  // survives until the sleep ends.
  text.reset();
  executor.advance(5s);
  EXPECT_EQ(handle.result(), "kept!");
}

TEST(TaskTest, SpawnStartsOnTheExecutorsNextTurn) {
  ManualExecutor executor;
  bool started = false;
  auto handle = spawn(executor, [&started]() -> Task<> {
    started = true;
    co_return;
  });
  // spawn must not run the body inline; it first runs on runUntilIdle.
  EXPECT_FALSE(started);
  executor.runUntilIdle();
  EXPECT_TRUE(started);
  EXPECT_TRUE(handle.isDone());
}

}  // namespace
}  // namespace vz
