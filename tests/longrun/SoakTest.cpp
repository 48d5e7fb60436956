// SPDX-License-Identifier: GPL-3.0-or-later
// Hours of recording through the real window on the paced virtual device, many times faster than real
// time, with the recording started and stopped again and again. Every region the capture object
// reports is checked against the device's counting pattern before the window gets it, so a byte lost
// or doubled between the device and the encoder is found where it happens; every file must be one
// whole Ogg stream that decodes to exactly the sound the window handed to the encoder; and the
// process's resident memory must not grow from one recording to the next. A machine that keeps the
// notification thread away for longer than the ring lasts at this pace loses whole laps of it; the
// recording then passes only if the window's gap box tells exactly the time those laps held.
//
// Size: HIBARUNE_SOAK_HOURS of sound (default 1; 24 for the full run), HIBARUNE_SOAK_CYCLES
// recordings (default 100), HIBARUNE_SOAK_SPEED times real time (default 30; the encoder bounds how
// fast this can usefully go: beyond its pace the blocks wait in its queue and each stop waits longer).
// Sanitizer builds run a much smaller default, since they slow encoding by an order of magnitude.
// The full day, run by hand (about 50 minutes; each file is decoded whole, so keep them short):
//   HIBARUNE_SOAK_HOURS=24 HIBARUNE_SOAK_CYCLES=1000 build/tests/longrun/longrun_soak_test
#include <gtest/gtest.h>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "app/MainWindow.h"
#include "capture/DirectSound8Capture.h"
#include "tests/app/AppTestSupport.h"
#include "tests/longrun/CaptureChecker.h"
#include "tests/longrun/LongRunSupport.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t BytesPerSecond = 176400;

struct TSoakSize {
  double hours;
  int cycles;
  double speed;
};

TSoakSize SoakSize() {
#if defined(HIBARUNE_SOAK_SANITIZED)
  const TSoakSize fallback{0.05, 20, 6};
#else
  const TSoakSize fallback{1.0, 100, 30};
#endif
  return {EnvNumber("HIBARUNE_SOAK_HOURS", fallback.hours),
          static_cast<int>(EnvNumber("HIBARUNE_SOAK_CYCLES", fallback.cycles)),
          EnvNumber("HIBARUNE_SOAK_SPEED", fallback.speed)};
}

TEST(Soak, HoursOfRecordingLoseNothingDoubleNothingAndKeepMemoryFlat) {
  const TSoakSize size = SoakSize();
  ASSERT_GE(size.cycles, 1);
  const auto totalBytes = static_cast<std::uint64_t>(size.hours * 3600 * BytesPerSecond);
  const std::uint64_t cycleBytes = totalBytes / static_cast<std::uint64_t>(size.cycles) / 4 * 4;
  ASSERT_GT(cycleBytes, 0u);

  TVirtualCaptureConfig config;
  config.Mode = TVirtualCaptureConfig::TMode::Paced;
  config.Speed = size.speed;
  config.FragmentMilliseconds = 10;  // the counting pattern is the default generator
  TSelectedVirtualDriver driver(config);
  TDialogsRecorder dialogs;
  TTempDir dir;
  // Outlives the window, whose destruction stops capture and so brings one more report.
  TCaptureChecker checker;
  auto main = std::make_unique<TMain>(dialogs);
  checker.Attach(*main, *driver, size.speed);
  main->Capture->SetOnCapture([&checker](TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
    checker.OnCapture(sender, offset, size);
  });
  main->show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return main->LvUpdate->isActive() || !dialogs.boxes.empty(); }, 10s));
  ASSERT_TRUE(dialogs.boxes.empty()) << dialogs.boxes[0].text.toStdString();

  // Memory is compared from a point after the first recordings, once the allocator, Qt and the codec
  // libraries have made what they keep for the life of the process.
  const int baselineCycle = std::min(size.cycles - 1, std::max(3, size.cycles / 10));  // before it
  std::int64_t baseline = 0;
  std::int64_t heapBaseline = 0;
  std::int64_t peak = 0;
  std::uint64_t soundBytes = 0;
  std::uint64_t producedWhileRecording = 0;
  std::uint64_t lostFrames = 0;
  const auto wallStart = std::chrono::steady_clock::now();
  const QString path = dir.File("soak.ogg");
  for (int cycle = 0; cycle < size.cycles; ++cycle) {
    SCOPED_TRACE("recording " + std::to_string(cycle));
    // Measured between recordings, once the last file's checks have let go of what they held.
    const std::int64_t resident = ResidentBytes();
    peak = std::max(peak, resident);
    if (cycle == baselineCycle) {
      baseline = resident;
      heapBaseline = HeapInUse();
    }
    main->OggFilePath->setText(path);
    checker.BeginRecording();
    main->BeginRecording->click();
    ASSERT_TRUE(main->Recording) << (dialogs.boxes.empty() ? "" : dialogs.boxes.back().text.toStdString());
    TVirtualCaptureBuffer* buffer = driver->LastBuffer();
    const std::uint64_t from = buffer->Produced();
    // The event loop runs meanwhile, so the window's timers write pages and read the meters as usual.
    const auto limit = std::chrono::milliseconds(
        static_cast<std::int64_t>(60000 + 10000.0 * static_cast<double>(cycleBytes) / BytesPerSecond / size.speed));
    ASSERT_TRUE(ProcessEventsUntil([&] { return buffer->Produced() - from >= cycleBytes; }, limit))
        << "the device stalled at " << buffer->Produced() - from << " of " << cycleBytes << " bytes";
    EXPECT_TRUE(ClickStop(*main));
    const std::uint64_t until = buffer->Produced();
    ASSERT_FALSE(main->Recording);
    ASSERT_EQ(checker.Error(), "");
    const TRecordingCount count = checker.NextRecording();
    // A machine busy enough to keep the notification thread away longer than the ring lasts at this
    // pace loses whole laps, and the window must say so, exactly; nothing else may show a box.
    ASSERT_EQ(RecordingBoxesFault(dialogs.boxes, count), "");
    lostFrames += count.lostFrames;
    dialogs.boxes.clear();
    const std::uint64_t forwarded = count.forwarded;
    const std::uint64_t undecided = count.undecided;
    const auto file = ReadFileBytes(path.toStdString());
    ASSERT_EQ(CheckOggStream(file), "");
    const TDecodedVorbis decoded = DecodeVorbis(file);
    ASSERT_EQ(decoded.error, "");
    ASSERT_EQ(decoded.channels, 2);
    // The stream's last granule position makes the decoder give back exactly the frames encoded.
    const std::uint64_t frames = decoded.Frames();
    if (frames != forwarded / 4) {
      ASSERT_EQ(frames, (forwarded + undecided) / 4)
          << "the file holds " << frames << " frames, the window gave the encoder " << forwarded / 4 << " (or "
          << (forwarded + undecided) / 4 << " with the stop's report)";
    }
    // Where a recording begins and ends within the sound depends on when the thread is woken, so how
    // much of the produced sound a file holds is a figure, not a check; that nothing between its first
    // and last block is missing is checked above, byte by byte.
    ASSERT_GT(frames, 0u);
    producedWhileRecording += until - from;
    soundBytes += frames * 4;
  }
  const std::int64_t final = ResidentBytes();
  const std::int64_t heapFinal = HeapInUse();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const double hours = static_cast<double>(soundBytes) / BytesPerSecond / 3600;
  std::printf("soak: %.3f h of sound in %d recordings, %.1f s wall (%.1fx real time), %.1f MB checked\n", hours,
              size.cycles, wall, hours * 3600 / wall, static_cast<double>(checker.CheckedBytes()) / 1e6);
  std::printf("soak: resident %.2f MB before recording %d, %.2f MB at the end (drift %+.3f MB), peak %.2f MB\n",
              static_cast<double>(baseline) / 1048576, baselineCycle, static_cast<double>(final) / 1048576,
              static_cast<double>(final - baseline) / 1048576, static_cast<double>(peak) / 1048576);
  std::printf("soak: heap in use %.2f MB before recording %d, %.2f MB at the end (drift %+.3f MB)\n",
              static_cast<double>(heapBaseline) / 1048576, baselineCycle, static_cast<double>(heapFinal) / 1048576,
              static_cast<double>(heapFinal - heapBaseline) / 1048576);
  std::printf("soak: the files hold %.2f%% of the sound produced while recording (the rest lies at the ends)\n",
              100.0 * static_cast<double>(soundBytes) / static_cast<double>(producedWhileRecording));
  std::printf(
      "soak: %d overruns of the whole ring while the machine kept the notification thread away longer "
      "than the ring lasts at %.0fx (%.3f s lost from the recordings, each told in a box)\n",
      checker.Overruns(), size.speed, static_cast<double>(lostFrames) / 44100);
  RecordProperty("sound_hours", std::to_string(hours));
  RecordProperty("heap_drift_bytes", std::to_string(heapFinal - heapBaseline));
  RecordProperty("resident_drift_bytes", std::to_string(final - baseline));
#if !defined(HIBARUNE_SOAK_SANITIZED)
  // A leak of an encoder's codec state or a queue's blocks per recording would pass this many times
  // over; the allocator's own variation stays well below it.
  EXPECT_LT(heapFinal - heapBaseline, 4 * 1048576) << "the heap grows from recording to recording";
  EXPECT_LT(final - baseline, 4 * 1048576) << "resident memory grows from recording to recording";
#endif
  main.reset();
}

}  // namespace
}  // namespace hibarune::test
