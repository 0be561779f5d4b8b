/*
 * Checks KeepAlivePolicy::evaluate against boundary rows, and pins its 300-second interval in both
 * seconds and nanoseconds.
 */
#include "core/keep_alive_policy.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vz {
namespace {

using namespace std::chrono;

TEST(KeepAlivePolicyTest, Bounds) {
  const Date d2 = sys_days(2026y / 6 / 1);
  struct Row {
    const char* name;
    Date d1;
    double t0;
    double t1;
    bool expected;
  };
  // The rows expect true once t1 - t0 reaches 300, or when d1 is at most 30 s after d2 (earlier
  // also counts). With 299.9 s elapsed and a 30.1 s lead, neither holds. A NaN elapsed time never
  // counts.
  const Row rows[] = {
      {"300 s elapsed", d2 + hours(1), 0, 300, true},
      {"d1 exactly 30 s after d2", d2 + seconds(30), 0, 0, true},
      {"d1 before d2", d2 - hours(1), 0, 0, true},
      {"299.9 s and 30.1 s", d2 + milliseconds(30100), 0, 299.9, false},
      {"not a number", d2 + hours(1), 0, NAN, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(KeepAlivePolicy::evaluate(row.d1, d2, row.t0, row.t1), row.expected) << row.name;
  }
  EXPECT_EQ(KeepAlivePolicy::kInterval, 300.0);
  EXPECT_EQ(KeepAlivePolicy::kIntervalNanoseconds, 300'000'000'000u);
}

}  // namespace
}  // namespace vz
