// Hours of recording through the real window on the paced virtual device, many times faster than real
// time, with the recording started and stopped again and again. Every region the capture object
// reports is checked against the device's counting pattern before the window gets it, so a byte lost
// or doubled between the device and the encoder is found where it happens; every file must be one
// whole Ogg stream that decodes to exactly the sound the window handed to the encoder; and the
// process's resident memory must not grow from one recording to the next.
//
// Size: HIBARUNE_SOAK_HOURS of sound (default 1; 24 for the full run), HIBARUNE_SOAK_CYCLES
// recordings (default 100), HIBARUNE_SOAK_SPEED times real time (default 30; the encoder bounds how
// fast this can usefully go: beyond its pace the blocks wait in its queue and each stop waits longer).
// Sanitizer builds run a much smaller default, since they slow encoding by an order of magnitude.
// The full day, run by hand (about 50 minutes; each file is decoded whole, so keep them short):
//   HIBARUNE_SOAK_HOURS=24 HIBARUNE_SOAK_CYCLES=1000 build/tests/longrun/longrun_soak_test
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>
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
#include "tests/app/MainTestAccess.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t BytesPerSecond = 176400;

double EnvNumber(const char* name, double fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const double number = std::strtod(value, &end);
  return (end != value && number > 0) ? number : fallback;
}

std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Bytes the C and C++ heaps hand out right now (small blocks and mapped ones). Unlike the resident
// size, this does not shrink when the kernel reclaims pages of a busy machine.
std::int64_t HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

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

// Sits between the capture object and the window's CaptureData: checks each reported region against
// the counting pattern (every 4-byte frame holds its index in the device's stream, which goes on
// across Stop and Start), then forwards it unchanged, and counts what the window passed on to the
// encoder for the recording in progress.
class TCaptureChecker {
 public:
  void Attach(TMain& main, double speed) {
    main_ = &main;
    speed_ = speed;
  }
  int Overruns() {
    std::lock_guard lock(mutex_);
    return overruns_;
  }

  void OnCapture(TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
    Check(sender, offset, size);
    // CaptureData forwards only while Recording holds. It is cleared under CaptureLock, which this
    // handler holds, but set without it while capture is stopped for a new recording, so the final
    // report of that stop may see it change: such a block may or may not be in the file.
    const bool before = main_->Recording.load();
    TMainTestAccess::CaptureData(*main_, sender, offset, size);
    const bool after = main_->Recording.load();
    std::lock_guard lock(mutex_);
    if (before && after) {
      forwarded_ += size;
    } else if (before != after) {
      undecided_ += size;
    }
  }

  // Called on the main thread between recordings: the counts start again for the next file.
  void NextRecording(std::uint64_t& forwarded, std::uint64_t& undecided) {
    std::lock_guard lock(mutex_);
    forwarded = forwarded_;
    undecided = undecided_;
    forwarded_ = 0;
    undecided_ = 0;
  }

  std::string Error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::uint64_t CheckedBytes() {
    std::lock_guard lock(mutex_);
    return checked_;
  }

 private:
  void Fail(std::string message) {
    std::lock_guard lock(mutex_);
    if (error_.empty()) error_ = std::move(message);
  }

  void Check(TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
    if (size == 0) return;
    if (offset % 4 != 0 || size % 4 != 0) {
      Fail("region not on frame bounds: offset " + std::to_string(offset) + " size " + std::to_string(size));
      return;
    }
    IDirectSoundCaptureBuffer* buffer = sender->CaptureBuffer();
    void* piece[2] = {nullptr, nullptr};
    std::uint32_t length[2] = {0, 0};
    const auto now = std::chrono::steady_clock::now();
    if (buffer->Lock(offset, size, &piece[0], &length[0], &piece[1], &length[1], 0) != DS_OK) {
      Fail("Lock failed on a reported region");
      return;
    }
    for (int p = 0; p < 2; ++p) {
      const auto* bytes = static_cast<const std::uint8_t*>(piece[p]);
      for (std::uint32_t at = 0; at + 4 <= length[p]; at += 4) {
        std::uint32_t frame;
        std::memcpy(&frame, bytes + at, sizeof frame);
        // The first frame ever seen sets where the stream stands; from then on each frame follows the
        // last one, across regions, stops and recordings alike.
        if (started_ && frame != next_ && Overrun(sender, frame, now)) {
          std::lock_guard lock(mutex_);
          ++overruns_;
        } else if (started_ && frame != next_) {
          // How long the thread was away tells an overrun (the ring lasts B / speed of wall time) from
          // a fault in the arithmetic.
          const double away = std::chrono::duration<double, std::milli>(now - lastReport_).count();
          char text[300];
          std::snprintf(text, sizeof text,
                        "frame %" PRIu32 " where %" PRIu32 " was due (region at %" PRIu32 ", %" PRIu32
                        " bytes, %.1f ms after the report before, %s)",
                        frame, next_, offset, size, away,
                        frame > next_
                            ? ((frame - next_) % (sender->BufferSize() / 4) == 0
                                   ? "bytes lost: whole laps of the ring overwritten before they were reported"
                                   : "bytes lost")
                            : "bytes doubled");
          Fail(text);
        }
        started_ = true;
        next_ = frame + 1;
      }
    }
    buffer->Unlock(piece[0], length[0], piece[1], length[1]);
    lastReport_ = now;
    std::lock_guard lock(mutex_);
    checked_ += size;
  }

  // Whole laps of the ring lost while the thread was kept from running for longer than the ring lasts
  // at this pace: what any ring does when its reader stalls that long (at real time that would be a
  // stall of more than two seconds), not a fault of the path. A busy machine causes it at many times
  // real time; such overruns are counted and reported, never excused otherwise.
  bool Overrun(TDirectSoundCapture* sender, std::uint32_t frame, std::chrono::steady_clock::time_point now) const {
    const std::uint32_t ringFrames = sender->BufferSize() / 4;
    const auto ringTime =
        std::chrono::duration<double>(static_cast<double>(sender->BufferSize()) / BytesPerSecond / speed_);
    return frame > next_ && (frame - next_) % ringFrames == 0 && now - lastReport_ > ringTime;
  }

  TMain* main_ = nullptr;
  double speed_ = 1;
  int overruns_ = 0;
  bool started_ = false;  // notification thread only
  std::uint32_t next_ = 0;
  std::chrono::steady_clock::time_point lastReport_;
  std::mutex mutex_;
  std::uint64_t forwarded_ = 0;
  std::uint64_t undecided_ = 0;
  std::uint64_t checked_ = 0;
  std::string error_;
};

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
  checker.Attach(*main, size.speed);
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
    main->BeginRecording->click();
    ASSERT_TRUE(main->Recording) << (dialogs.boxes.empty() ? "" : dialogs.boxes.back().text.toStdString());
    TVirtualCaptureBuffer* buffer = driver->LastBuffer();
    const std::uint64_t from = buffer->Produced();
    // The event loop runs meanwhile, so the window's timers write pages and read the meters as usual.
    const auto limit = std::chrono::milliseconds(
        static_cast<std::int64_t>(60000 + 10000.0 * static_cast<double>(cycleBytes) / BytesPerSecond / size.speed));
    ASSERT_TRUE(ProcessEventsUntil([&] { return buffer->Produced() - from >= cycleBytes; }, limit))
        << "the device stalled at " << buffer->Produced() - from << " of " << cycleBytes << " bytes";
    main->EndRecording->click();
    const std::uint64_t until = buffer->Produced();
    ASSERT_FALSE(main->Recording);
    ASSERT_TRUE(dialogs.boxes.empty()) << dialogs.boxes[0].text.toStdString();
    ASSERT_EQ(checker.Error(), "");

    std::uint64_t forwarded = 0;
    std::uint64_t undecided = 0;
    checker.NextRecording(forwarded, undecided);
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
      "than the ring lasts at %.0fx\n",
      checker.Overruns(), size.speed);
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
