/*
 * Checks that LeaseDeadline records one end time on both the wall clock and a monotonic clock, and
 * that remaining() reports the smaller of the two countdowns, never below zero. Each case builds a
 * lease from an end date, the current date and a monotonic reading, then queries it with new pairs
 * of readings.
 */
#include "core/lease_deadline.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vz {
namespace {

using namespace std::chrono;

const Date kNow = sys_days(2026y / 6 / 1);

TEST(LeaseDeadlineTest, KeepsTheLeaseOnBothClocks) {
  const LeaseDeadline lease(kNow + seconds(600), kNow, 1000.0);
  EXPECT_EQ(lease.wall, kNow + seconds(600));
  EXPECT_DOUBLE_EQ(lease.monotonic, 1600.0);
  EXPECT_DOUBLE_EQ(lease.remaining(kNow, 1000.0), 600.0);
  EXPECT_DOUBLE_EQ(lease.remaining(kNow + seconds(100), 1100.0), 500.0);
}

TEST(LeaseDeadlineTest, AnExpiredLeaseHasNothingLeft) {
  // A lease that ended 5 s ago gets a monotonic end equal to the start reading, 1000, not 995. Its
  // remaining time is zero even when the wall clock says an hour remains.
  const LeaseDeadline lease(kNow - seconds(5), kNow, 1000.0);
  EXPECT_DOUBLE_EQ(lease.monotonic, 1000.0);
  EXPECT_EQ(lease.remaining(kNow, 1000.0), 0.0);
  EXPECT_EQ(lease.remaining(kNow - hours(1), 1000.0), 0.0);
}

// Both countdowns are kept, so moving either clock cannot lengthen the lease.
TEST(LeaseDeadlineTest, MovingTheWallClockNeverExtendsTheLease) {
  const LeaseDeadline lease(kNow + seconds(600), kNow, 1000.0);
  // Wall clock set back one hour: the monotonic clock still counts down.
  EXPECT_DOUBLE_EQ(lease.remaining(kNow - hours(1) + seconds(200), 1200.0), 400.0);
  // Wall clock set forward: the wall clock wins.
  EXPECT_EQ(lease.remaining(kNow + hours(1), 1001.0), 0.0);
}

TEST(LeaseDeadlineTest, NotANumberCountsAsEnded) {
  // A NaN monotonic reading, whether at construction or at query time, yields zero.
  const LeaseDeadline lease(kNow + seconds(600), kNow, NAN);
  EXPECT_EQ(lease.remaining(kNow, 1000.0), 0.0);
  const LeaseDeadline good(kNow + seconds(600), kNow, 1000.0);
  EXPECT_EQ(good.remaining(kNow, NAN), 0.0);
}

}  // namespace
}  // namespace vz
