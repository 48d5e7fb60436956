// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual device producing the counting pattern many times faster than real time while capture is
// stopped and started again and again: what the reports name, read through Lock inside the handler
// as the window reads it, joins up into exactly the bytes produced.
#include <gtest/gtest.h>

#include <random>

#include "capture/DirectSound8Capture.h"
#include "capture/driver/virtual/VirtualCapture.h"
#include "tests/capture/CaptureLog.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

struct TPaceCase {
  const char* name;
  double speed;
  std::int32_t rate, bits, channels;
  std::uint32_t ms, count;
};

class CaptureStressTest : public testing::TestWithParam<TPaceCase> {};

TEST_P(CaptureStressTest, NothingLostNothingDoubledAcrossStopStart) {
  const auto& t = GetParam();
  TVirtualCaptureConfig config;
  config.Speed = t.speed;
  auto driver = std::make_shared<TVirtualCaptureDriver>(config);
  SelectCaptureDriver(driver);
  TCaptureLog log;
  {
    TDirectSoundCapture capture;
    capture.SetNotifyPriority(TThreadPriority::Higher);
    capture.SetOnCapture(log.Handler(true));
    capture.Open();
    capture.CreateBuffer(t.rate, t.bits, t.channels, t.ms, t.count);
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> runMs(0, 120);
    for (int cycle = 0; cycle < 40; ++cycle) {
      capture.Start();
      std::this_thread::sleep_for(std::chrono::milliseconds(runMs(random)));
      // The meters read the ring on the main thread meanwhile.
      std::vector<std::uint8_t> meter(4000);
      const std::uint32_t r = capture.GetReadPosition();
      capture.Read(meter.data(), (r + capture.BufferSize() - 4000) % capture.BufferSize(), 4000);
      capture.Stop();
    }
    // The last stop's report is the one that brings the total up to what was produced.
    const std::uint64_t produced = driver->LastBuffer()->Produced();
    ASSERT_TRUE(log.WaitBytes(produced)) << log.ReportedBytes() << " of " << produced;
    capture.ReleaseBuffer();
    EXPECT_EQ(log.ReportedBytes(), produced);
  }
  const auto bytes = log.Bytes();
  EXPECT_EQ(log.LockFailures(), 0);
  EXPECT_EQ(bytes.size(), driver->LastBuffer()->Produced());
  EXPECT_GT(bytes.size(), 0u);
  EXPECT_EQ(CountingBreak(bytes), -1) << "a byte lost, doubled or misplaced";
  SelectCaptureDriver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Paces, CaptureStressTest,
                         testing::Values(TPaceCase{"SystemBufferTenfold", 10, 44100, 16, 2, 2000, 5},
                                         TPaceCase{"ShortRingManySegments", 4, 48000, 16, 2, 500, 25},
                                         TPaceCase{"SingleSegment", 10, 44100, 16, 2, 2000, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hibarune::test
