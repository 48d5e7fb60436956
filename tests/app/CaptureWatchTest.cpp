// SPDX-License-Identifier: GPL-3.0-or-later
// The opening tries after an announced device that did not open: their one schedule, spent once, and
// started again by the next announcement.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/CaptureWatch.h"

namespace hibarune {
namespace {

std::vector<int> TriesUntilSpent(TCaptureWatch& watch) {
  std::vector<int> waits;
  while (const std::optional<int> wait = watch.NextTry()) waits.push_back(*wait);
  return waits;
}

TEST(CaptureWatchTest, TriesCloseTogetherThenSpacedThenNoMore) {
  std::vector<int> expected(CloseReopenTries, CloseReopenInterval);
  expected.resize(ReopenTries, SpacedReopenInterval);
  TCaptureWatch watch;
  EXPECT_EQ(watch.NextTry(), std::nullopt) << "no announcement, no tries";
  watch.Announced();
  EXPECT_EQ(TriesUntilSpent(watch), expected);
  // A later announcement, half-way through, starts the schedule from its close tries again.
  watch.Announced();
  for (int i = 0; i < CloseReopenTries + 3; ++i) watch.NextTry();
  watch.Announced();
  EXPECT_EQ(TriesUntilSpent(watch), expected);
  watch.Announced();
  watch.SetCause("no source");
  watch.Returned();
  EXPECT_EQ(watch.NextTry(), std::nullopt) << "capture back: nothing left to try";
  EXPECT_TRUE(watch.Cause().empty());
}

}  // namespace
}  // namespace hibarune
