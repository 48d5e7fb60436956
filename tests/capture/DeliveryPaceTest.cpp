// SPDX-License-Identifier: GPL-3.0-or-later
// The delivery-pace detector on made-up clocks: which stretches of a source's delivery count as sound
// it never delivered, and which are only a late driver thread or a clock that drifts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/driver/DeliveryPace.h"

namespace hibarune::test {
namespace {

constexpr std::uint32_t Rate = 48000;
constexpr std::int64_t FramesPerMs = Rate / 1000;
// One fragment of the server: 20 ms of sound.
constexpr std::int64_t Fragment = 20 * FramesPerMs;

// A wake-up of the driver thread at AtMs with Frames delivered; Frames < 0: the pace starts over
// (a Start, a suspension, a move to another source).
struct TStep {
  std::int64_t AtMs;
  std::int64_t Frames;
};
using TSteps = std::vector<TStep>;
constexpr std::int64_t ResetHere = -1;

// A source delivering in time: one fragment every 20 ms from `fromMs` to `toMs`, `frames` each.
TSteps Steady(std::int64_t fromMs, std::int64_t toMs, std::int64_t frames = Fragment) {
  TSteps steps;
  for (std::int64_t at = fromMs; at <= toMs; at += 20) steps.push_back({at, frames});
  return steps;
}

TSteps operator+(TSteps a, const TSteps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct TCase {
  std::string Name;
  TSteps Steps;
  std::int64_t StopAtMs;  // 0: no stop
  std::int64_t MissingFrames;
  int Counts;  // how many times missing sound is reported, the stop included
};

constexpr std::int64_t Ms(std::int64_t ms) { return ms * FramesPerMs; }

TEST(DeliveryPace, CountsOnlySoundTheSourceNeverDelivered) {
  const std::vector<TCase> cases = {
      {"a source in time", Steady(20, 5000), 5020, 0, 0},
      // The thread wakes 400 ms late and gets the backlog over two wake-ups: behind for 5 ms, no more.
      {"a late thread that catches up", Steady(20, 500) + TSteps{{900, Ms(100)}, {905, Ms(300)}} + Steady(920, 3000),
       3020, 0, 0},
      {"a late thread that catches up in one wake-up", Steady(20, 500) + TSteps{{900, Ms(400)}} + Steady(920, 3000),
       3020, 0, 0},
      // Nothing from 1000 to 2200, then the source goes on in time: 1.2 s missing, counted once.
      {"a 1.2 s absence", Steady(20, 1000) + Steady(2220, 5000), 5020, Ms(1200), 1},
      {"two absences", Steady(20, 1000) + Steady(2220, 4000) + Steady(4820, 7000), 7020, Ms(1200) + Ms(800), 2},
      // 955 frames for every 960: the source clock runs 0.5 % slow, 310 ms behind after a minute.
      {"slow drift", Steady(20, 60000, 955), 60020, 0, 0},
      {"fast drift", Steady(20, 60000, 965), 60020, 0, 0},
      {"a stop during an absence", Steady(20, 1000), 2200, Ms(1200), 1},
      {"a stop during a short absence", Steady(20, 1000), 1800, 0, 0},
      // Back, but not yet behind for long enough to settle: the stop counts the least lag since.
      {"a stop before the comeback settles", Steady(20, 1000) + Steady(2220, 2400), 2400, Ms(1200), 1},
      // A wake-up at 2620 then silence again: the stop counts the least lag while behind (1.42 s), not
      // the lag at the stop (1.8 s); the 380 ms after the wake-up are too short to be missing of their own.
      {"a stop after one wake-up in an absence", Steady(20, 1000) + TSteps{{2620, Ms(200)}}, 3000, Ms(1420), 1},
      {"a stop after the comeback settled", Steady(20, 1000) + Steady(2220, 3000), 3000, Ms(1200), 1},
      // The pace starts over (a suspension, counted by itself, or a move): the absence is not its own.
      {"a reset during an absence", Steady(20, 1000) + TSteps{{2220, ResetHere}} + Steady(2220, 5000), 5020, 0, 0},
      {"a stop right after a reset", Steady(20, 1000) + TSteps{{2220, ResetHere}}, 3500, 0, 0},
      // The first wake-up after a reset only takes up the anchor: a backlog in it is not counted either way.
      {"a backlog in the first wake-up", TSteps{{20, Ms(2000)}} + Steady(40, 3000), 3020, 0, 0},

      // The edges. Lag exactly at the threshold is still usual; one millisecond more is an absence.
      {"lag at the threshold", Steady(20, 1000) + Steady(1270, 4000), 4020, 0, 0},
      {"lag just over the threshold", Steady(20, 1000) + Steady(1271, 4000), 4020, Ms(251), 1},
      // Behind since 2220: it settles at 2720, not a millisecond before.
      {"not yet settled", Steady(20, 1000) + TSteps{{2220, Fragment}, {2719, Ms(499)}}, 0, 0, 0},
      {"settled", Steady(20, 1000) + TSteps{{2220, Fragment}, {2720, Ms(500)}}, 0, Ms(1200), 1},
      // The least lag while behind counts, not the last: partly caught up, then behind again.
      {"least lag while behind", Steady(20, 1000) + TSteps{{2220, Fragment}, {2300, Ms(480)}} + Steady(2320, 4000),
       4020, Ms(800), 1},
      // At a stop an absence must be longer than a second.
      {"a stop after exactly a second", Steady(20, 1000), 2000, 0, 0},
      {"a stop after just over a second", Steady(20, 1000), 2001, Ms(1001), 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDeliveryPace pace(Rate);
    std::uint64_t missing = 0;
    int counts = 0;
    const auto add = [&](std::uint64_t frames) {
      missing += frames;
      counts += frames != 0;
    };
    for (const TStep& step : c.Steps) {
      if (step.Frames == ResetHere)
        pace.Reset();
      else
        add(pace.Delivered(step.AtMs * 1'000'000, static_cast<std::uint64_t>(step.Frames)));
    }
    if (c.StopAtMs != 0) add(pace.Stop(c.StopAtMs * 1'000'000));
    EXPECT_EQ(missing, static_cast<std::uint64_t>(c.MissingFrames));
    EXPECT_EQ(counts, c.Counts);
  }
}

// A source that delivers half of what the clock asks for falls behind steadily: the usual level follows
// slowly enough that the shortfall counts, stretch by stretch, as missing. A detector whose usual level
// followed the lag closely would take it all for drift.
TEST(DeliveryPace, AHalfSpeedSourceCountsItsShortfall) {
  TDeliveryPace pace(Rate);
  std::uint64_t missing = 0;
  int counts = 0;
  for (const TStep& step : Steady(20, 10020, Fragment / 2)) {
    const std::uint64_t frames = pace.Delivered(step.AtMs * 1'000'000, static_cast<std::uint64_t>(step.Frames));
    missing += frames;
    counts += frames != 0;
  }
  missing += pace.Stop(10040'000'000);
  // 5 s short in 10 s; what has not yet risen above the usual level at the stop stays uncounted.
  EXPECT_GE(missing, static_cast<std::uint64_t>(Ms(4000)));
  EXPECT_LE(missing, static_cast<std::uint64_t>(Ms(5000)));
  EXPECT_GE(counts, 2);
}

// A stop starts over: what was behind before it is not counted again after the next start.
// Capture runs as long as the window is open: days of nanoseconds must still give exact frames.
TEST(DeliveryPace, FramesOfLongSpansAreExact) {
  constexpr std::int64_t Second = 1'000'000'000;
  const struct {
    std::int64_t nanoseconds;
    std::uint32_t rate;
    std::int64_t frames;
  } cases[] = {
      {0, 44100, 0},
      {Second - 1, 44100, 44099},
      {22'675, 44100, 0},  // just under one frame
      {22'676, 44100, 1},
      {60 * 3600 * Second, 44100, 60LL * 3600 * 44100},  // past 2^63 as nanoseconds times the rate
      {30LL * 24 * 3600 * Second + Second / 2, 48000, 30LL * 24 * 3600 * 48000 + 24000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FramesInNanoseconds(c.nanoseconds, c.rate), c.frames) << c.nanoseconds << " ns at " << c.rate;
}

TEST(DeliveryPace, AStopStartsOver) {
  TDeliveryPace pace(Rate);
  for (const TStep& step : Steady(20, 1000)) pace.Delivered(step.AtMs * 1'000'000, Fragment);
  EXPECT_EQ(pace.Stop(2200'000'000), static_cast<std::uint64_t>(Ms(1200)));
  EXPECT_EQ(pace.Stop(2300'000'000), 0u) << "a second stop";
  std::uint64_t missing = 0;
  for (const TStep& step : Steady(2500, 4000)) missing += pace.Delivered(step.AtMs * 1'000'000, Fragment);
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(pace.Stop(4020'000'000), 0u);
}

}  // namespace
}  // namespace hibarune::test
