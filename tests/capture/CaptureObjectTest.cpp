// SPDX-License-Identifier: GPL-3.0-or-later
// The capture object on the virtual device, through its real notification thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "capture/DirectSound8Capture.h"
#include "capture/driver/CaptureRing.h"
#include "capture/driver/virtual/VirtualCapture.h"
#include "tests/capture/CaptureLog.h"
#include "tests/support/SteppedDevice.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t B = 352800;
constexpr std::uint32_t S = 70560;

const char* const NoBuffer = "バッファが作成されていません。";

std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDirectSoundCapture& e) {
    return e.what();
  }
  return "(nothing raised)";
}

class CaptureTest : public SteppedDeviceTest {
 protected:
  // Open, the system's buffer, the log's handler.
  void Ready(bool copyBytes = false) {
    capture->SetOnCapture(log.Handler(copyBytes));
    capture->Open();
    capture->CreateBuffer(44100, 16, 2, 2000, 5);
  }
  TVirtualCaptureBuffer& Buffer() { return *driver->LastBuffer(); }
  int PositionReads() const { return driver->Calls(TVirtualOp::GetCurrentPosition); }

  // Puts the cursors where the test wants them, fires a segment event and returns once the thread has
  // handled it (the thread reads the position, then holds CaptureLock up to the end of its report).
  void Fire(std::uint32_t capturePosition, std::uint32_t readPosition, std::size_t event) {
    const int before = PositionReads();
    Buffer().SetCursors(capturePosition, readPosition);
    Buffer().Signal(event);
    ASSERT_TRUE(Eventually([&] { return PositionReads() > before; })) << "the thread did not wake";
    std::lock_guard wait(capture->CaptureLock());
  }
  // Waits until the thread has read the position `count` more times than `before` and finished.
  void WaitPositionReads(int before, int count) {
    ASSERT_TRUE(Eventually([&] { return PositionReads() >= before + count; })) << "the thread did not wake";
    std::lock_guard wait(capture->CaptureLock());
  }

  TCaptureLog log;
};

struct TGeometryCase {
  const char* name;
  std::int32_t rate, bits, channels;
  std::uint32_t ms, count;
  std::uint32_t bufferSize, segmentSize, blockAlign, bytesPerSecond;
};

class CaptureGeometryTest : public CaptureTest, public testing::WithParamInterface<TGeometryCase> {};

TEST_P(CaptureGeometryTest, RingSegmentsAndPositions) {
  const auto& t = GetParam();
  capture->Open();
  capture->CreateBuffer(t.rate, t.bits, t.channels, t.ms, t.count);
  EXPECT_EQ(capture->BufferSize(), t.bufferSize);
  EXPECT_EQ(capture->SegmentSize(), t.segmentSize);
  EXPECT_EQ(capture->BlockAlign(), static_cast<std::int32_t>(t.blockAlign));
  EXPECT_EQ(capture->NotifyCount(), t.count);
  EXPECT_EQ(Buffer().Size(), t.bufferSize);
  const WAVEFORMATEX f = Buffer().Format();
  EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(f.nChannels, t.channels);
  EXPECT_EQ(f.nSamplesPerSec, static_cast<std::uint32_t>(t.rate));
  EXPECT_EQ(f.nAvgBytesPerSec, t.bytesPerSecond);
  EXPECT_EQ(f.nBlockAlign, t.blockAlign);
  EXPECT_EQ(f.wBitsPerSample, t.bits);
  EXPECT_EQ(f.cbSize, 0);

  const auto positions = Buffer().Positions();
  ASSERT_EQ(positions.size(), t.count + 1);
  for (std::uint32_t i = 0; i < t.count; ++i) {
    EXPECT_EQ(positions[i].dwOffset, i * t.segmentSize);
    EXPECT_EQ(positions[i].hEventNotify->GetKind(), TEvent::Kind::AutoReset);
    for (std::uint32_t j = 0; j < i; ++j) EXPECT_NE(positions[i].hEventNotify, positions[j].hEventNotify);
  }
  EXPECT_EQ(positions[t.count].dwOffset, DSBPN_OFFSETSTOP);
  EXPECT_EQ(positions[t.count].hEventNotify->GetKind(), TEvent::Kind::ManualReset);
  // The notification interface was given back right after use: only the capture object holds the buffer.
  EXPECT_EQ(Buffer().OutstandingReferences(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureGeometryTest,
    testing::Values(TGeometryCase{"System", 44100, 16, 2, 2000, 5, 352800, 70560, 4, 176400},
                    // 0.333 * 176400 = 58741.2 bytes: truncated to 58741, then to whole frames.
                    TGeometryCase{"TruncatedLength", 44100, 16, 2, 333, 5, 58740, 11748, 4, 176400},
                    // 8000 frames in 3 segments: the last 2 bytes belong to no segment.
                    TGeometryCase{"FramesNotMultipleOfCount", 8000, 8, 1, 1000, 3, 8000, 2666, 1, 8000},
                    TGeometryCase{"SingleSegment", 8000, 8, 1, 1000, 1, 8000, 8000, 1, 8000},
                    TGeometryCase{"MostSegments", 44100, 16, 2, 2000, 63, 352800, 5600, 4, 176400}),
    [](const auto& info) { return std::string(info.param.name); });

// Each operation the object checks, failing on the device, gives its own message.
struct TFailureCase {
  const char* name;
  TVirtualOp op;
  bool withBuffer;  // the failing call comes after a buffer exists
  std::function<void(TDirectSoundCapture&)> action;
  const char* message;
};

class CaptureFailureTest : public CaptureTest, public testing::WithParamInterface<TFailureCase> {};

TEST_P(CaptureFailureTest, RaisesItsMessage) {
  const auto& t = GetParam();
  if (t.withBuffer) {
    capture->Open();
    capture->CreateBuffer(44100, 16, 2, 2000, 5);
  } else if (t.op != TVirtualOp::CreateDevice) {
    capture->Open();
  }
  driver->Fail(t.op);
  EXPECT_EQ(MessageOf([&] { t.action(*capture); }), t.message);
  driver->HealAll();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureFailureTest,
    testing::Values(TFailureCase{"Open", TVirtualOp::CreateDevice, false, [](auto& c) { c.Open(); },
                                 "IDirectSoundCapture8 の取得に失敗しました。"},
                    TFailureCase{"CreateBuffer", TVirtualOp::CreateBuffer, false,
                                 [](auto& c) { c.CreateBuffer(44100, 16, 2, 2000, 5); },
                                 "44100Hz 16Bit 2ch でのバッファの作成に失敗しました。"},
                    TFailureCase{"CreateBufferOtherFormat", TVirtualOp::CreateBuffer, false,
                                 [](auto& c) { c.CreateBuffer(8000, 8, 1, 1000, 3); },
                                 "8000Hz 8Bit 1ch でのバッファの作成に失敗しました。"},
                    TFailureCase{"Notify", TVirtualOp::QueryNotify, false,
                                 [](auto& c) { c.CreateBuffer(44100, 16, 2, 2000, 5); },
                                 "IDirectSoundNotify の取得に失敗しました。"},
                    TFailureCase{"Start", TVirtualOp::Start, true, [](auto& c) { c.Start(); }, "再生に失敗しました。"},
                    TFailureCase{"Stop", TVirtualOp::Stop, true, [](auto& c) { c.Stop(); }, "停止に失敗しました。"},
                    TFailureCase{"ReleaseBufferStop", TVirtualOp::Stop, true, [](auto& c) { c.ReleaseBuffer(); },
                                 "停止に失敗しました。"},
                    TFailureCase{"GetReadPosition", TVirtualOp::GetCurrentPosition, true,
                                 [](auto& c) { c.GetReadPosition(); }, "位置の取得に失敗しました。"},
                    TFailureCase{"Read", TVirtualOp::Lock, true,
                                 [](auto& c) {
                                   std::uint8_t b[16];
                                   c.Read(b, 0, sizeof b);
                                 },
                                 "バッファのロックに失敗しました。"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same checks made by the object itself, before the device is asked.
TEST_F(CaptureTest, OrderAndArgumentChecks) {
  std::uint8_t bytes[8];
  const std::function<void()> needBuffer[] = {
      [&] { capture->Start(); },           [&] { capture->Stop(); },
      [&] { capture->GetReadPosition(); }, [&] { capture->Read(bytes, 0, sizeof bytes); },
      [&] { capture->ReleaseBuffer(); },
  };
  for (const auto& action : needBuffer) EXPECT_EQ(MessageOf(action), NoBuffer);  // closed
  EXPECT_EQ(MessageOf([&] { capture->CreateBuffer(44100, 16, 2, 2000, 5); }), "デバイスが初期化されていません。");
  capture->Open();
  for (const auto& action : needBuffer) EXPECT_EQ(MessageOf(action), NoBuffer);  // open, no buffer

  // Values the thread could not count with are refused before the device is asked.
  struct TArgs {
    std::int32_t rate, bits, channels;
    std::uint32_t ms, count;
    const char* message;
  };
  const TArgs refused[] = {
      {44100, 16, 2, 2000, 0, "44100Hz 16Bit 2ch でのバッファの作成に失敗しました。"},
      {44100, 16, 2, 2000, 64, "44100Hz 16Bit 2ch でのバッファの作成に失敗しました。"},
      {44100, 4, 1, 2000, 5, "44100Hz 4Bit 1ch でのバッファの作成に失敗しました。"},
      {8000, 8, 1, 0, 5, "8000Hz 8Bit 1ch でのバッファの作成に失敗しました。"},
      {8000, 8, 1, 1, 9, "8000Hz 8Bit 1ch でのバッファの作成に失敗しました。"},  // 8 frames, 9 segments
      {-1, 16, 2, 2000, 5, "-1Hz 16Bit 2ch でのバッファの作成に失敗しました。"},
  };
  for (const auto& a : refused) {
    EXPECT_EQ(MessageOf([&] { capture->CreateBuffer(a.rate, a.bits, a.channels, a.ms, a.count); }), a.message);
    EXPECT_EQ(capture->CaptureBuffer(), nullptr);
  }
  // A device refusing a format it cannot make (12-bit samples) gives the same message.
  EXPECT_EQ(MessageOf([&] { capture->CreateBuffer(44100, 12, 2, 2000, 5); }),
            "44100Hz 12Bit 2ch でのバッファの作成に失敗しました。");

  capture->CreateBuffer(44100, 16, 2, 2000, 5);
  EXPECT_EQ(MessageOf([&] { capture->CreateBuffer(8000, 8, 1, 1000, 3); }), "バッファは既に作成されています。");
  EXPECT_EQ(capture->BufferSize(), B);  // nothing changed
}

TEST_F(CaptureTest, WhatSurvivesFailures) {
  // A failed Open leaves no device, also when one was open before.
  capture->Open();
  driver->Fail(TVirtualOp::CreateDevice, DSERR_NODRIVER, 1);
  EXPECT_ANY_THROW(capture->Open());
  EXPECT_EQ(driver->LiveDevices(), 0);
  EXPECT_EQ(MessageOf([&] { capture->CreateBuffer(44100, 16, 2, 2000, 5); }), "デバイスが初期化されていません。");

  // A refused buffer: none exists, and the sizes are those of the refused request.
  capture->Open();
  driver->Fail(TVirtualOp::CreateBuffer, DSERR_GENERIC, 1);
  EXPECT_ANY_THROW(capture->CreateBuffer(44100, 16, 2, 333, 5));
  EXPECT_EQ(capture->CaptureBuffer(), nullptr);
  EXPECT_EQ(capture->BufferSize(), 58740u);
  EXPECT_EQ(capture->BlockAlign(), 4);

  // No notification interface: the buffer made on the way is given back, no thread is left, and a
  // new attempt succeeds.
  driver->Fail(TVirtualOp::QueryNotify, DSERR_GENERIC, 1);
  EXPECT_ANY_THROW(capture->CreateBuffer(44100, 16, 2, 2000, 5));
  EXPECT_EQ(capture->CaptureBuffer(), nullptr);
  EXPECT_EQ(capture->NotifyThread(), nullptr);
  EXPECT_EQ(Buffer().OutstandingReferences(), 0u);
  EXPECT_EQ(MessageOf([&] { capture->Start(); }), NoBuffer);
  capture->CreateBuffer(44100, 16, 2, 2000, 5);
  EXPECT_NE(capture->NotifyThread(), nullptr);

  // A ring that does not start does not fill.
  driver->Fail(TVirtualOp::Start, DSERR_GENERIC, 1);
  EXPECT_ANY_THROW(capture->Start());
  EXPECT_FALSE(Buffer().Capturing());
  capture->Start();
  EXPECT_TRUE(Buffer().Capturing());

  // ReleaseBuffer stops at a failing Stop and keeps everything.
  driver->Fail(TVirtualOp::Stop);
  EXPECT_ANY_THROW(capture->ReleaseBuffer());
  EXPECT_NE(capture->CaptureBuffer(), nullptr);
  EXPECT_NE(capture->NotifyThread(), nullptr);
  EXPECT_EQ(MessageOf([&] { capture->Close(); }), "停止に失敗しました。");
  driver->HealAll();
  capture->ReleaseBuffer();
  EXPECT_EQ(capture->CaptureBuffer(), nullptr);
  EXPECT_EQ(Buffer().OutstandingReferences(), 0u);
}

// Destruction always completes and lets go of everything, even when the ring refuses to stop.
TEST_F(CaptureTest, DestructionCompletesWhenStopFails) {
  Ready();
  capture->Start();
  driver->Fail(TVirtualOp::Stop);
  capture.reset();
  EXPECT_EQ(Buffer().OutstandingReferences(), 0u);
  EXPECT_EQ(driver->LiveDevices(), 0);
}

TEST_F(CaptureTest, CloseAndDestroyWithNothingOpen) {
  capture->Close();
  EXPECT_EQ(driver->Calls(TVirtualOp::CreateDevice), 0);
  capture.reset();
  EXPECT_EQ(driver->LiveDevices(), 0);
}

TEST_F(CaptureTest, OpenWhileBufferExistsStartsAfresh) {
  Ready();
  capture->Start();
  TVirtualCaptureBuffer* first = &Buffer();
  first->Advance(S);
  ASSERT_TRUE(log.WaitReports(1));
  capture->Open();
  EXPECT_EQ(first->OutstandingReferences(), 0u);
  EXPECT_FALSE(first->Capturing());
  EXPECT_EQ(capture->CaptureBuffer(), nullptr);
  EXPECT_EQ(capture->NotifyThread(), nullptr);
  EXPECT_EQ(driver->LiveDevices(), 1);
  capture->CreateBuffer(44100, 16, 2, 2000, 5);
  EXPECT_NE(&Buffer(), first);

  // An item of the collection names its device.
  TDirectSoundDevice& item = capture->Devices().Add();
  item.Guid = std::make_unique<GUID>(GUID{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}});
  capture->Open(&item);
  ASSERT_TRUE(driver->LastDeviceGuid().has_value());
  EXPECT_TRUE(*driver->LastDeviceGuid() == *item.Guid);
  capture->Open();
  EXPECT_FALSE(driver->LastDeviceGuid().has_value());
  EXPECT_EQ(driver->LiveDevices(), 1);
}

TEST_F(CaptureTest, ReadCopiesAcrossTheEndOfTheRing) {
  Ready();
  std::vector<std::uint8_t> ring(B);
  for (std::uint32_t i = 0; i < B; ++i) ring[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Buffer().Write(0, ring);

  struct TRegion {
    std::uint32_t offset, size;
  };
  for (const TRegion r : {TRegion{B - 10, 30}, TRegion{1000, 500}, TRegion{0, B}, TRegion{B - 1, B}, TRegion{5, 0}}) {
    SCOPED_TRACE(testing::Message() << r.offset << "+" << r.size);
    std::vector<std::uint8_t> got(r.size + 4, 0xEE);
    const int locks = driver->Calls(TVirtualOp::Lock);
    capture->Read(got.data(), r.offset, r.size);
    for (std::uint32_t i = 0; i < r.size; ++i) ASSERT_EQ(got[i], ring[(r.offset + i) % B]) << i;
    for (std::uint32_t i = r.size; i < got.size(); ++i) ASSERT_EQ(got[i], 0xEE) << "written past Size";
    EXPECT_EQ(driver->Calls(TVirtualOp::Lock), locks + 1);
  }
  EXPECT_EQ(driver->Calls(TVirtualOp::Unlock), driver->Calls(TVirtualOp::Lock));
  // A region the device refuses to lock is not unlocked.
  std::uint8_t b[4];
  EXPECT_ANY_THROW(capture->Read(b, B, 4));
  EXPECT_EQ(driver->Calls(TVirtualOp::Unlock), driver->Calls(TVirtualOp::Lock) - 1);
}

// The lent region is the ring in place: a region past the end comes in two pieces, each unlocked
// once when the region goes; a refused lock or a missing buffer lends nothing and unlocks nothing.
TEST_F(CaptureTest, LockRegionLendsTheRingInPlaceAndUnlocksOnce) {
  EXPECT_FALSE(capture->LockRegion(0, 4).Lent());
  TCaptureCounters none;
  none.CapturedBytes = 77;
  EXPECT_FALSE(capture->Counters(none));
  EXPECT_EQ(none.CapturedBytes, 77u);
  Ready();
  std::vector<std::uint8_t> ring(B);
  for (std::uint32_t i = 0; i < B; ++i) ring[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Buffer().Write(0, ring);
  struct TRegion {
    std::uint32_t offset, size, length1;
  };
  for (const TRegion r : {TRegion{B - 10, 30, 10}, TRegion{1000, 500, 500}, TRegion{0, B, B}}) {
    SCOPED_TRACE(testing::Message() << r.offset << "+" << r.size);
    const int unlocks = driver->Calls(TVirtualOp::Unlock);
    {
      const TLockedRegion region = capture->LockRegion(r.offset, r.size);
      ASSERT_TRUE(region.Lent());
      ASSERT_EQ(region.Length1(), r.length1);
      ASSERT_EQ(region.Length1() + region.Length2(), r.size);
      const auto* piece1 = static_cast<const std::uint8_t*>(region.Piece1());
      const auto* piece2 = static_cast<const std::uint8_t*>(region.Piece2());
      for (std::uint32_t i = 0; i < r.size; ++i)
        ASSERT_EQ(i < r.length1 ? piece1[i] : piece2[i - r.length1], ring[(r.offset + i) % B]) << i;
      EXPECT_EQ(driver->Calls(TVirtualOp::Unlock), unlocks);
    }
    EXPECT_EQ(driver->Calls(TVirtualOp::Unlock), unlocks + 1);
  }
  const int unlocks = driver->Calls(TVirtualOp::Unlock);
  {
    const TLockedRegion refused = capture->LockRegion(B, 4);
    EXPECT_FALSE(refused.Lent());
    EXPECT_EQ(refused.Piece1(), nullptr);
    EXPECT_EQ(refused.Length1() + refused.Length2(), 0u);
  }
  EXPECT_EQ(driver->Calls(TVirtualOp::Unlock), unlocks);
  capture->Start();
  Buffer().Advance(4000);
  TCaptureCounters counters;
  ASSERT_TRUE(capture->Counters(counters));
  EXPECT_EQ(counters.CapturedBytes, 4000u);
}

TEST_F(CaptureTest, GetReadPositionIsTheReadCursor) {
  Ready();
  capture->Start();
  Buffer().Advance(12344);
  EXPECT_EQ(capture->GetReadPosition(), 12344u);
  Buffer().SetCursors(200, 100000);
  EXPECT_EQ(capture->GetReadPosition(), 100000u);
}

// Chosen cursor values, one wake-up at a time, through the real thread: the reports follow the
// segment step, skips included, and a stop reports the rest up to the read cursor.
TEST_F(CaptureTest, ReportsFollowTheCursors) {
  Ready();
  capture->Start();
  Fire(75000, 70560, 1);
  Fire(220000, 215000, 2);
  Fire(300000, 211680, 3);  // segment 3 not yet complete
  Fire(295000, 290000, 4);
  Fire(15000, 10000, 0);  // the last segment, completed when the ring wrapped
  Fire(150000, 150000, 2);
  Fire(150000, 130000, 1);  // segment 2 is being overwritten: skipped
  Buffer().SetCursors(130000, 130000);
  capture->Stop();
  ASSERT_TRUE(log.WaitReports(7));
  const std::vector<TCaptureReport> expected = {{0, 70560},  {70560, 141120},  {211680, 70560}, {282240, 70560},
                                                {0, 141120}, {211680, 211680}, {70560, 59440}};
  EXPECT_EQ(log.Reports(), expected);
}

TEST_F(CaptureTest, SeveralSegmentsInOneReportThenStaleEventsGiveNothing) {
  Ready(true);
  capture->Start();
  const int before = PositionReads();
  Buffer().Advance(3 * S + 100);  // passes the events at S, 2S and 3S at once
  WaitPositionReads(before, 3);
  capture->Stop();
  ASSERT_TRUE(log.WaitReports(2));
  const std::vector<TCaptureReport> expected = {{0, 3 * S}, {3 * S, 100}};
  EXPECT_EQ(log.Reports(), expected);
  EXPECT_EQ(CountingBreak(log.Bytes()), -1);
  EXPECT_EQ(log.Bytes().size(), 3 * S + 100);
}

TEST_F(CaptureTest, StopRightAtSegmentStartReportsNothingMore) {
  Ready();
  capture->Start();
  Buffer().Advance(S);
  ASSERT_TRUE(log.WaitReports(1));
  capture->Stop();
  ASSERT_TRUE(log.WaitReports(2));
  const std::vector<TCaptureReport> expected = {{0, S}, {S, 0}};
  EXPECT_EQ(log.Reports(), expected);
}

TEST_F(CaptureTest, SingleSegmentReportsOnlyAtStop) {
  capture->SetOnCapture(log.Handler(true));
  capture->Open();
  capture->CreateBuffer(8000, 8, 1, 1000, 1);
  capture->Start();
  const int before = PositionReads();
  Buffer().Advance(8000);  // the event at offset 0 fires as the ring wraps
  WaitPositionReads(before, 1);
  Buffer().Advance(500);
  capture->Stop();
  ASSERT_TRUE(log.WaitReports(1));
  const std::vector<TCaptureReport> expected = {{0, 500}};
  EXPECT_EQ(log.Reports(), expected);
}

// 8000 bytes in 3 segments of 2666: the 2 bytes after the last segment are never reported by a
// segment report; only a stop's report reaches into them.
TEST_F(CaptureTest, BytesBeyondTheSegments) {
  capture->SetOnCapture(log.Handler(true));
  capture->Open();
  capture->CreateBuffer(8000, 8, 1, 1000, 3);
  capture->Start();
  int before = PositionReads();
  Buffer().Advance(7999);
  WaitPositionReads(before, 2);  // events at 2666 and 5332
  capture->Stop();
  ASSERT_TRUE(log.WaitReports(2));
  std::vector<TCaptureReport> expected = {{0, 5332}, {5332, 2667}};
  EXPECT_EQ(log.Reports(), expected);

  capture->Start();
  before = PositionReads();
  Buffer().Advance(5400);
  WaitPositionReads(before, 2);
  Buffer().Advance(2700);  // past the end of the ring: the last segment completes as it wraps
  WaitPositionReads(before, 3);
  capture->Stop();
  ASSERT_TRUE(log.WaitReports(5));
  expected.insert(expected.end(), {{0, 5332}, {5332, 2666}, {0, 100}});
  EXPECT_EQ(log.Reports(), expected);
}

TEST_F(CaptureTest, WithoutHandlerSegmentsAreStillCounted) {
  capture->Open();
  capture->CreateBuffer(44100, 16, 2, 2000, 5);
  capture->Start();
  const int before = PositionReads();
  Buffer().Advance(2 * S + 10);
  WaitPositionReads(before, 2);
  capture->SetOnCapture(log.Handler());
  Buffer().Advance(S);
  ASSERT_TRUE(log.WaitReports(1));
  const std::vector<TCaptureReport> expected = {{2 * S, S}};
  EXPECT_EQ(log.Reports(), expected);
}

// Stop followed at once by Start: by the time Start returns, the reports have covered every byte
// captured before the stop, once, and reporting goes on from offset 0 of the restarted ring. (Whether
// the last segment comes in a report of its own or in the stop's report depends on whether the thread
// saw the segment event before the stop event.)
TEST_F(CaptureTest, StopThenStartAtOnceKeepsTheFinalReport) {
  Ready(true);
  std::uint64_t produced = 0;
  for (std::uint32_t round = 0; round < 20; ++round) {
    capture->Start();
    const std::uint32_t bytes = S + 1000 + round * 4;
    Buffer().Advance(bytes);
    produced += bytes;
    capture->Stop();
    capture->Start();
    EXPECT_EQ(log.ReportedBytes(), produced) << "round " << round;
    const auto reports = log.Reports();
    ASSERT_FALSE(reports.empty());
    const TCaptureReport last = reports.back();
    EXPECT_EQ(last.Offset + last.Size, bytes) << "the stop's report ends at the read cursor";
    capture->Stop();
  }
  EXPECT_EQ(CountingBreak(log.Bytes()), -1);
  EXPECT_EQ(log.Bytes().size(), produced);
}

TEST_F(CaptureTest, PositionNotObtainedGivesNoReport) {
  Ready(true);
  capture->Start();
  driver->Fail(TVirtualOp::GetCurrentPosition, DSERR_GENERIC, 1);
  int before = PositionReads();
  Buffer().Advance(S);
  WaitPositionReads(before, 1);
  EXPECT_TRUE(log.Reports().empty());
  Buffer().Advance(S);
  ASSERT_TRUE(log.WaitReports(1));

  // The stop step as well: no report, yet the thread pauses and the next Start runs normally.
  driver->Fail(TVirtualOp::GetCurrentPosition, DSERR_GENERIC, 1);
  before = PositionReads();
  capture->Stop();
  WaitPositionReads(before, 1);
  capture->Start();
  Buffer().Advance(S);
  ASSERT_TRUE(log.WaitReports(2));
  const std::vector<TCaptureReport> expected = {{0, 2 * S}, {0, S}};
  EXPECT_EQ(log.Reports(), expected);
  EXPECT_EQ(CountingBreak(log.Bytes()), -1);
}

// A handler that throws ends the thread; nothing waits for it afterwards.
TEST_F(CaptureTest, HandlerFailureEndsTheThreadQuietly) {
  std::atomic<int> calls{0};
  capture->SetOnCapture([&](TDirectSoundCapture*, std::uint32_t, std::uint32_t) {
    ++calls;
    throw std::runtime_error("handler");
  });
  capture->Open();
  capture->CreateBuffer(44100, 16, 2, 2000, 5);
  capture->Start();
  Buffer().Advance(S);
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  capture->Stop();
  capture->Start();
  Buffer().Advance(2 * S);
  capture->Stop();
  capture->ReleaseBuffer();
  EXPECT_EQ(calls, 1);
}

#ifdef HIBARUNE_CHECK_THREADS
// A handler that calls what waits for or ends the notification thread would hang that thread or pull
// the ring from under it; where the thread rules are checked, the process stops at the call instead,
// naming it.
using CaptureDeathTest = CaptureTest;

TEST_F(CaptureDeathTest, AHandlerThatWaitsForItsOwnThreadStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, std::function<void(TDirectSoundCapture&)>> calls[] = {
      {"Start", [](TDirectSoundCapture& c) { c.Start(); }},
      {"WaitForStopReport", [](TDirectSoundCapture& c) { c.WaitForStopReport(); }},
      {"ReleaseBuffer", [](TDirectSoundCapture& c) { c.ReleaseBuffer(); }},
      {"Close", [](TDirectSoundCapture& c) { c.Close(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_DEATH(
        {
          capture->SetOnCapture([&](TDirectSoundCapture* sender, std::uint32_t, std::uint32_t) { call(*sender); });
          capture->Open();
          capture->CreateBuffer(44100, 16, 2, 2000, 5);
          capture->Start();
          Buffer().Advance(S);
          std::this_thread::sleep_for(10s);
        },
        "thread rule broken: TDirectSoundCapture::");
  }
}

// A restart while the producer is still writing would move the cursor under bytes it has yet to
// publish: the ring's restart checks that no Produce is under way, and only then.
TEST(CaptureRingDeathTest, RestartWhileProducingStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TCaptureRing ring(1000);
  ring.Produce(400, [](std::span<std::uint8_t>) {});
  ring.Restart();
  EXPECT_DEATH(ring.Produce(400, [&](std::span<std::uint8_t>) { ring.Restart(); }),
               "thread rule broken: TCaptureRing::Restart while the producer is producing");
}
#endif

// The ring's sound watch looks at every sample produced, in both pieces of a fragment that wraps
// round the ring's end, in 8-bit sound as in 16-bit; it fires once, and not after it was cleared.
TEST(CaptureRingTest, TheSoundWatchFiresOnceAtTheFirstSampleAsLoudAsItsLevel) {
  const struct {
    const char* name;
    std::uint16_t bits;
    std::uint32_t at;  // of the 200 bytes produced; the ring's end comes after 100
    std::vector<std::uint8_t> sample;
    bool fires;
  } cases[] = {
      {"16-bit, just below, after the end", 16, 150, {252, 0}, false},
      {"16-bit, at the level, after the end", 16, 150, {0x03, 0xff}, true},  // -253
      {"16-bit, at the level, before the end", 16, 20, {253, 0}, true},
      {"16-bit, the last sample", 16, 198, {0x00, 0x80}, true},  // -32768
      {"8-bit, the midpoint", 8, 150, {128}, false},
      {"8-bit, one step up", 8, 50, {129}, true},
      {"8-bit, one step down", 8, 150, {127}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCaptureRing ring(1000);
    ring.SetReadCursor(900);
    TEvent event(TEvent::Kind::AutoReset);
    ring.WatchForSound(&event, 253, c.bits);
    const std::uint8_t quiet = c.bits == 8 ? 128 : 0;
    std::uint32_t produced = 0;
    ring.Produce(200, [&](std::span<std::uint8_t> piece) {
      for (std::uint8_t& byte : piece) {
        const std::uint32_t i = produced++;
        byte = i >= c.at && i < c.at + c.sample.size() ? c.sample[i - c.at] : quiet;
      }
    });
    EXPECT_EQ(WaitForSingle(event, 0), c.fires);
    const std::uint8_t loud = c.bits == 8 ? 0x00 : 0x80;
    ring.Produce(200, [&](std::span<std::uint8_t> piece) { std::fill(piece.begin(), piece.end(), loud); });
    EXPECT_EQ(WaitForSingle(event, 0), !c.fires) << "a second, loud fragment";
  }
  TCaptureRing ring(1000);
  TEvent event(TEvent::Kind::AutoReset);
  ring.WatchForSound(&event, 1, 16);
  ring.WatchForSound(nullptr, 1, 16);
  ring.Produce(200, [](std::span<std::uint8_t> piece) { std::fill(piece.begin(), piece.end(), 0x80); });
  EXPECT_FALSE(WaitForSingle(event, 0)) << "a cleared watch";
}

TEST_F(CaptureTest, NotifyPriorityBeforeAndAfterCreateBuffer) {
  capture->SetNotifyPriority(TThreadPriority::Higher);
  capture->Open();
  capture->CreateBuffer(44100, 16, 2, 2000, 5);
  ASSERT_NE(capture->NotifyThread(), nullptr);
  EXPECT_EQ(capture->NotifyThread()->GetPriority(), TThreadPriority::Higher);
  // Raising needs the right to; the tests run as root where the build machines run them.
  if (geteuid() == 0) {
    EXPECT_TRUE(Eventually([&] { return capture->NotifyThread()->NiceValue() == NiceOf(TThreadPriority::Higher); }));
  }
  capture->SetNotifyPriority(TThreadPriority::Lower);
  EXPECT_EQ(capture->NotifyThread()->GetPriority(), TThreadPriority::Lower);
  EXPECT_TRUE(Eventually([&] { return capture->NotifyThread()->NiceValue() == NiceOf(TThreadPriority::Lower); }));
  // Kept for the next buffer's thread.
  capture->ReleaseBuffer();
  capture->CreateBuffer(44100, 16, 2, 2000, 5);
  EXPECT_EQ(capture->NotifyThread()->GetPriority(), TThreadPriority::Lower);
}

// ReleaseBuffer ends the thread wherever it is.
TEST_F(CaptureTest, ReleaseBufferBeforeFirstStart) {
  Ready();
  capture->ReleaseBuffer();
  EXPECT_EQ(capture->NotifyThread(), nullptr);
  EXPECT_EQ(Buffer().OutstandingReferences(), 0u);
  EXPECT_TRUE(log.Reports().empty());
  EXPECT_EQ(PositionReads(), 0);  // the loop never ran
}

TEST_F(CaptureTest, ReleaseBufferWhileWaiting) {
  Ready();
  capture->Start();
  Buffer().Advance(1000);
  capture->ReleaseBuffer();
  EXPECT_EQ(capture->NotifyThread(), nullptr);
  EXPECT_EQ(Buffer().OutstandingReferences(), 0u);
  // At most the final report of the stop came.
  const auto reports = log.Reports();
  ASSERT_LE(reports.size(), 1u);
  if (!reports.empty()) {
    EXPECT_EQ(reports[0], (TCaptureReport{0, 1000}));
  }
}

TEST_F(CaptureTest, ReleaseBufferWhilePaused) {
  Ready();
  capture->Start();
  Buffer().Advance(S);
  capture->Stop();
  ASSERT_TRUE(log.WaitBytes(S));
  capture->Start();  // returns once the stop's report is done
  const std::size_t reports = log.Reports().size() + 1;
  capture->Stop();
  ASSERT_TRUE(log.WaitReports(reports));  // the second stop's report: (0, 0)
  capture->ReleaseBuffer();
  EXPECT_EQ(capture->NotifyThread(), nullptr);
  EXPECT_EQ(log.Reports().size(), reports);
  EXPECT_EQ(log.ReportedBytes(), S);
}

TEST_F(CaptureTest, ReleaseBufferWhileReporting) {
  std::promise<void> entered;
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  std::atomic<int> calls{0};
  capture->SetOnCapture([&](TDirectSoundCapture*, std::uint32_t, std::uint32_t) {
    if (calls++ == 0) {
      entered.set_value();
      goFuture.wait();
    }
  });
  capture->Open();
  capture->CreateBuffer(44100, 16, 2, 2000, 5);
  capture->Start();
  Buffer().Advance(S);
  entered.get_future().wait();
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    capture->ReleaseBuffer();
    released = true;
  });
  // Its Stop waits for CaptureLock, which the handler holds.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(released);
  go.set_value();
  releaser.join();
  EXPECT_TRUE(released);
  EXPECT_EQ(capture->NotifyThread(), nullptr);
  EXPECT_LE(calls, 2);  // the report, and perhaps the stop's
}

// The device going away while capturing: the reads fail with their messages, and letting go of
// everything still completes.
TEST(CaptureDisconnect, LaterReadsFailAndReleaseCompletes) {
  TVirtualCaptureConfig config;
  config.Speed = 4;
  auto driver = std::make_shared<TVirtualCaptureDriver>(config);
  SelectCaptureDriver(driver);
  TCaptureLog log;
  {
    TDirectSoundCapture capture;
    capture.SetOnCapture(log.Handler(true));
    capture.Open();
    capture.CreateBuffer(44100, 16, 2, 2000, 5);
    capture.Start();
    ASSERT_TRUE(log.WaitReports(1));
    driver->Disconnect();
    EXPECT_EQ(MessageOf([&] { capture.GetReadPosition(); }), "位置の取得に失敗しました。");
    std::uint8_t b[16];
    EXPECT_EQ(MessageOf([&] { capture.Read(b, 0, sizeof b); }), "バッファのロックに失敗しました。");
    EXPECT_EQ(MessageOf([&] { capture.Start(); }), "再生に失敗しました。");
    capture.Stop();
    capture.ReleaseBuffer();
    EXPECT_EQ(MessageOf([&] { capture.Open(); }), "IDirectSoundCapture8 の取得に失敗しました。");
  }
  EXPECT_EQ(driver->LiveDevices(), 0);
  EXPECT_EQ(driver->LastBuffer()->OutstandingReferences(), 0u);
  EXPECT_EQ(log.LockFailures(), 0);
  EXPECT_EQ(CountingBreak(log.Bytes()), -1);
  SelectCaptureDriver(nullptr);
}

}  // namespace
}  // namespace hibarune::test
