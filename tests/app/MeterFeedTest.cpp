// SPDX-License-Identifier: GPL-3.0-or-later
// The meter feed without a window, on a stepped virtual device: what a tick scans, and when the
// meters rest.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "app/MeterFeed.h"
#include "tests/support/SteppedDevice.h"

namespace hibarune {
namespace {

class MeterFeedTest : public test::SteppedDeviceTest {
 protected:
  void SetUp() override {
    SteppedDeviceTest::SetUp();
    capture->Open();
    capture->CreateBuffer(RecordingFormat.SampleRate, RecordingFormat.BitsPerSample, RecordingFormat.Channels,
                          RingMilliseconds, RingSegments);
    capture->Start();
    feed.SetClock([this] { return now; });
  }
  // A left-channel sample of `peak` in the frame at `offset`.
  void Click(std::uint32_t offset, std::int16_t peak) {
    std::uint8_t frame[4] = {};
    std::memcpy(frame, &peak, sizeof peak);
    driver->LastBuffer()->Write(offset, frame);
  }
  void ReadAt(std::uint32_t position) { driver->LastBuffer()->SetCursors(position, position); }

  TMeterFeed feed;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};
};

// Awake, a tick shows the newest window only; resting, everything since the last tick, and the whole
// ring after a lapse as long as the ring, when the cursor may have come round to where it was.
TEST_F(MeterFeedTest, RestingTicksScanEverythingSinceTheLastTick) {
  Click(1000, 20000);
  ReadAt(20000);
  EXPECT_EQ(feed.TickPeaks(*capture).first, 0);
  ReadAt(0);
  feed.TickPeaks(*capture);
  ReadAt(20000);
  feed.SetResting(true);
  EXPECT_EQ(feed.TickPeaks(*capture).first, 20000);

  Click(300000, 12000);
  now += std::chrono::milliseconds(RingMilliseconds) - std::chrono::milliseconds(1);
  EXPECT_EQ(feed.TickPeaks(*capture).first, 0) << "the cursor has not moved: only the window is scanned";
  now += std::chrono::milliseconds(RingMilliseconds);
  EXPECT_EQ(feed.TickPeaks(*capture).first, 20000) << "a lapse of the ring scans all of it";
  EXPECT_EQ(feed.TicksDue(), 0);
  now += std::chrono::milliseconds(5 * MeterTick + 1);
  EXPECT_EQ(feed.TicksDue(), 5);
}

// A second of darkness rests the meters, unless a take runs; the first tick with light wakes them.
TEST_F(MeterFeedTest, DarknessRestsTheMetersAndLightWakesThem) {
  for (int tick = 1; tick < DarkTicksBeforeRest; ++tick)
    ASSERT_EQ(feed.AfterTick(true, false), TMeterFeed::TRestChange::None);
  EXPECT_EQ(feed.AfterTick(true, true), TMeterFeed::TRestChange::None) << "a take keeps the meters awake";
  for (int tick = 1; tick < DarkTicksBeforeRest; ++tick)
    ASSERT_EQ(feed.AfterTick(true, false), TMeterFeed::TRestChange::None);
  EXPECT_EQ(feed.AfterTick(true, false), TMeterFeed::TRestChange::Rest);
  feed.SetResting(true);
  EXPECT_EQ(feed.AfterTick(true, false), TMeterFeed::TRestChange::None);
  EXPECT_EQ(feed.AfterTick(false, false), TMeterFeed::TRestChange::Wake);
}

}  // namespace
}  // namespace hibarune
