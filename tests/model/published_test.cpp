/*
 * Checks Published<T> with its ChangeSignal: each assignment first announces while the old value
 * is still stored, then notifies subscribers with the new value, even when unchanged. It also
 * checks that destroying a token unsubscribes, that `values` delivers the current value at once,
 * that cancelling during a notification takes effect, and that the hook runs last.
 */
#include "app/model/published.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vz {
namespace {

TEST(PublishedTest, EveryAssignmentAnnouncesThenNotifiesOnceEvenWhenUnchanged) {
  ChangeSignal willChange;
  Published<int> field(willChange, 1);
  std::vector<std::string> events;
  // Reading *field here shows which value is stored when the announcement fires.
  auto announce = willChange.subscribe([&] { events.push_back("will " + std::to_string(*field)); });
  auto watch = field.subscribe([&](const int& v) { events.push_back("now " + std::to_string(v)); });

  field = 2;
  field = 2;
  EXPECT_EQ(events, (std::vector<std::string>{"will 1", "now 2", "will 2", "now 2"}));
}

TEST(PublishedTest, DestroyedTokenUnsubscribesAndValuesStartWithTheCurrentValue) {
  ChangeSignal willChange;
  Published<std::string> field(willChange, "en");
  std::vector<std::string> seen;
  {
    auto stream = field.values([&](const std::string& v) { seen.push_back(v); });
    field = "de";
  }
  field = "es";
  EXPECT_EQ(seen, (std::vector<std::string>{"en", "de"}));
}

TEST(PublishedTest, SubscriberMayUnsubscribeItselfAndOthersDuringANotification) {
  ChangeSignal willChange;
  Published<int> field(willChange, 0);
  int first = 0;
  int second = 0;
  Cancellable b;
  Cancellable a = field.subscribe([&](const int&) {
    ++first;
    a.cancel();
    b.cancel();
  });
  // b is subscribed after a, so a cancels b before b's turn comes, and second stays 0.
  b = field.subscribe([&](const int&) { ++second; });
  field = 1;
  field = 2;
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST(PublishedTest, HookRunsAfterTheSubscribersWithTheStoredValue) {
  ChangeSignal willChange;
  std::vector<std::string> events;
  Published<int> field(willChange, 0,
                       [&](const int& v) { events.push_back("hook " + std::to_string(v)); });
  auto watch = field.subscribe([&](const int& v) { events.push_back("sub " + std::to_string(v)); });
  field = 5;
  EXPECT_EQ(events, (std::vector<std::string>{"sub 5", "hook 5"}));
}

}  // namespace
}  // namespace vz
