// SPDX-License-Identifier: GPL-3.0-or-later
// A whole day of sound in one recording through the real window, at quality 1.0, on the virtual
// device driven many times faster than real time. A day passes every count that could have been
// 32-bit on the way: 2^31 frames after 13.5 hours, 2^32 bytes of file after some 19 hours, and the
// granule positions with them. The device makes the counting pattern scrambled into white noise
// (ScrambledPattern), the densest sound for the encoder, so that the file does grow past 4 GiB while
// every region the capture object reports is still checked frame by frame. The file must be one whole
// Ogg stream whose last granule position is the number of frames handed to the encoder, which it must
// also decode to, each stretch of it the noise recorded at that place in the day; the size panel must
// show the file's size in gigabytes; and the process's memory must not grow over the day.
//
// The device's clock here is a thread of the test that hands over the sound in 10 ms fragments at up
// to HIBARUNE_DAY_SPEED times real time, and waits whenever the encoder holds more than a few seconds
// of sound in its queue or the notification thread has not yet reported what came before: so the pace
// is the encoder's on whatever machine runs it, the queue cannot grow with the day (which would be the
// test's doing, not the program's), and no lap of the ring is lost to a busy machine. A lap lost all
// the same must be told by the window's gap box, exactly.
//
// Not in the default run, nor with the other long runs: it takes about an hour of two cores.
//   ctest -C day -L day                                       (from build/)
//   HIBARUNE_DAY_HOURS=0.5 build/tests/longrun/longrun_day_test   (a short check of the harness)
// HIBARUNE_DAY_HOURS of sound (default 24), HIBARUNE_DAY_SPEED (default 200), and HIBARUNE_DAY_LOG, a
// file that gets the progress lines too (they always go to standard output).
#include <gtest/gtest.h>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>

#include "app/MainWindow.h"
#include "encoder/OggVorbisEncoder.h"
#include "tests/app/AppTestSupport.h"
#include "tests/encoder/EncoderTestSupport.h"
#include "tests/longrun/CaptureChecker.h"
#include "tests/longrun/LongRunSupport.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr std::uint64_t BytesPerSecond = 176400;
constexpr std::uint32_t FragmentBytes = 441 * 4;  // 10 ms
constexpr std::int32_t QueueLimit = 8;            // blocks of 400 ms waiting for the encoder

// Progress lines on standard output and, when asked, in a log file, each flushed at once: the run is
// long and may be watched, or cut short.
class TProgress {
 public:
  TProgress() {
    if (const char* path = std::getenv("HIBARUNE_DAY_LOG"); path && *path) log_ = std::fopen(path, "a");
  }
  ~TProgress() {
    if (log_) std::fclose(log_);
  }
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[600];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const double wall = std::chrono::duration<double>(TClock::now() - start_).count();
    for (std::FILE* out : {stdout, log_}) {
      if (!out) continue;
      std::fprintf(out, "day [%7.0f s] %s\n", wall, text);
      std::fflush(out);
    }
  }

 private:
  std::FILE* log_ = nullptr;
  TClock::time_point start_ = TClock::now();
};

// The device's clock: hands over one fragment after another at up to `speed` times real time while
// the buffer captures, and holds back while the reader or the encoder is behind (see the top).
class TFeeder {
 public:
  TFeeder(TVirtualCaptureDriver& driver, TCaptureChecker& checker, TOggVorbisEncoder& encoder, double speed)
      : driver_(driver), checker_(checker), encoder_(encoder), speed_(speed), thread_([this] { Run(); }) {}
  ~TFeeder() {
    quit_ = true;
    thread_.join();
  }
  // Wall time spent waiting for the reader or the encoder.
  double HeldSeconds() const { return static_cast<double>(heldMicroseconds_.load()) / 1e6; }

 private:
  void Run() {
    const auto period = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 * FragmentBytes / static_cast<double>(BytesPerSecond) / speed_));
    auto due = TClock::now();
    while (!quit_) {
      TVirtualCaptureBuffer* buffer = driver_.LastBuffer();
      const auto now = TClock::now();
      if (buffer == nullptr || !buffer->Capturing()) {
        std::this_thread::sleep_for(1ms);
        due = TClock::now();
        continue;
      }
      const bool readerBehind = buffer->Produced() > checker_.ReportedBytes() + buffer->Size() / 2;
      if (readerBehind || TOggVorbisEncoderTestAccess::InputCount(encoder_) > QueueLimit) {
        std::this_thread::sleep_for(1ms);
        heldMicroseconds_ += std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - now).count();
        due = TClock::now();
        continue;
      }
      // Everything due by now, but never more than a tenth of the ring at once.
      for (int n = 0; due <= now && n < 20; ++n) {
        buffer->Advance(FragmentBytes);
        due += period;
      }
      if (due <= now) due = now;
      std::this_thread::sleep_until(std::min(due, now + 1ms));
    }
  }

  TVirtualCaptureDriver& driver_;
  TCaptureChecker& checker_;
  TOggVorbisEncoder& encoder_;
  const double speed_;
  std::atomic<bool> quit_{false};
  std::atomic<std::int64_t> heldMicroseconds_{0};
  std::thread thread_;
};

// What the size panel must show for a file of `bytes` (the window's Japanese locale: "," groups,
// "." before the decimals), worked out here for the units a day of recording passes through.
std::string SizeText(std::int64_t bytes) {
  const double kib = 1024.0;
  const char* unit = bytes < 1'000'000 ? "KB" : bytes < 1'000'000'000 ? "MB" : "GB";
  const double divisor = bytes < 1'000'000 ? kib : bytes < 1'000'000'000 ? kib * kib : kib * kib * kib;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", static_cast<double>(bytes) / divisor, unit);
  return text;
}

// Compares the decoded sound with what was recorded, stretch by stretch of 2^20 frames (24 s), by the
// correlation of each channel with the scrambled pattern from the file's first frame on: white noise
// matches itself only in its own place, so a stretch a single frame early or late, or of other sound,
// correlates near 0, while the encoded sound in its place correlates almost fully.
class TSoundCheck {
 public:
  explicit TSoundCheck(std::uint64_t firstFrame) : next_(firstFrame) {}
  void Add(const float* const* pcm, long frames) {
    for (long i = 0; i < frames; ++i, ++next_) {
      const std::uint32_t value = ScrambleFrame(static_cast<std::uint32_t>(next_));
      for (int c = 0; c < 2; ++c) {
        const double expected =
            static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(value >> (16 * c)))) / 32768.0;
        const double decoded = pcm[c][i];
        sums_[c][0] += decoded * expected;
        sums_[c][1] += decoded * decoded;
        sums_[c][2] += expected * expected;
      }
      if (++count_ == Stretch) Close();
    }
  }
  void Finish() {
    if (count_ > 0) Close();
  }
  double WorstCorrelation() const { return worst_; }
  std::uint64_t Stretches() const { return stretches_; }

 private:
  static constexpr std::uint64_t Stretch = std::uint64_t{1} << 20;
  void Close() {
    for (auto& sum : sums_) {
      const double correlation = sum[1] > 0 && sum[2] > 0 ? sum[0] / std::sqrt(sum[1] * sum[2]) : 0;
      worst_ = std::min(worst_, correlation);
      sum[0] = sum[1] = sum[2] = 0;
    }
    ++stretches_;
    count_ = 0;
  }

  std::uint64_t next_;
  std::uint64_t count_ = 0;
  std::uint64_t stretches_ = 0;
  double sums_[2][3] = {};
  double worst_ = 1;
};

double Megabytes(std::int64_t bytes) { return static_cast<double>(bytes) / 1048576; }

TEST(Day, OneRecordingOfADayIsWholeAndShownAndKeepsMemoryFlat) {
  const double hours = EnvNumber("HIBARUNE_DAY_HOURS", 24);
  const double speed = EnvNumber("HIBARUNE_DAY_SPEED", 200);
  const auto totalBytes = static_cast<std::uint64_t>(hours * 3600 * BytesPerSecond) / 4 * 4;
  TProgress progress;
  progress.Line("%.3f h of sound in one recording at quality 1.000, at up to %.0fx real time", hours, speed);

  TVirtualCaptureConfig config;
  config.Mode = TVirtualCaptureConfig::TMode::Stepped;  // TFeeder is the clock
  config.Generator = ScrambledPattern;
  for (const std::uint32_t k : {0u, 1u, 88200u, 0x7fffffffu, 0x80000000u, 0xffffffffu})
    ASSERT_EQ(UnscrambleFrame(ScrambleFrame(k)), k);
  TSelectedVirtualDriver driver(config);
  TDialogsRecorder dialogs;
  TTempDir dir;
  TCaptureChecker checker;  // outlives the window, whose destruction brings one more report
  auto main = std::make_unique<TMain>(dialogs);
  checker.Attach(*main, *driver, speed, true);
  main->Capture->SetOnCapture([&checker](TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
    checker.OnCapture(sender, offset, size);
  });
  TFeeder feeder(*driver, checker, *main->Encoder, speed);
  main->show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return main->LvUpdate->isActive() || !dialogs.boxes.empty(); }, 30s));
  ASSERT_TRUE(dialogs.boxes.empty()) << dialogs.boxes[0].text.toStdString();
  main->EncodingQuality->setValue(1000);
  ASSERT_EQ(main->EncodingQualityValue->text(), "1.000");

  const QString path = dir.File("day.ogg");
  main->OggFilePath->setText(path);
  const std::int64_t residentAtStart = ResidentBytes();
  checker.BeginRecording();
  main->BeginRecording->click();
  ASSERT_TRUE(main->Recording) << (dialogs.boxes.empty() ? "" : dialogs.boxes.back().text.toStdString());
  TVirtualCaptureBuffer* buffer = driver->LastBuffer();
  const std::uint64_t from = buffer->Produced();
  const auto wallStart = TClock::now();

  // Memory is compared from the end of the first twelfth of the sound, once the allocator, Qt and the
  // codec have made what they keep; from then on it is looked at with every progress line.
  const std::uint64_t baselineBytes = totalBytes / 12;
  std::int64_t baseline = -1;
  std::int64_t heapBaseline = 0;
  std::int64_t peak = 0;
  std::uint64_t lastProduced = from;
  auto lastMove = TClock::now();
  auto nextLine = TClock::now() + 30s;
  for (;;) {
    const bool done = ProcessEventsUntil([&] { return buffer->Produced() - from >= totalBytes; }, 1s);
    const std::uint64_t produced = buffer->Produced() - from;
    const auto now = TClock::now();
    if (baseline < 0 && produced >= baselineBytes) {
      baseline = ResidentBytes();
      heapBaseline = HeapInUse();
    }
    if (baseline >= 0) peak = std::max(peak, ResidentBytes());
    if (done) break;
    if (produced != lastProduced) {
      lastProduced = produced;
      lastMove = now;
    }
    // A pause of the clock that long is no busy machine: the reader or the encoder has stopped.
    ASSERT_LT(now - lastMove, 300s) << "no sound handed over for 5 minutes, at " << produced << " of " << totalBytes
                                    << " bytes";
    ASSERT_TRUE(dialogs.boxes.empty()) << dialogs.boxes[0].text.toStdString();
    ASSERT_EQ(checker.Error(), "");
    if (now >= nextLine) {
      nextLine = now + 30s;
      const double wall = std::chrono::duration<double>(now - wallStart).count();
      const double sound = static_cast<double>(produced) / BytesPerSecond;
      progress.Line(
          "%6.3f h of %.3f h, %.1fx; file %.1f MB, panel \"%s\"; resident %.1f MB, heap %.1f MB; "
          "held %.0f s",
          sound / 3600, hours, sound / wall, Megabytes(main->OutputFile->Size()),
          main->StatusPanels[1]->text().toStdString().c_str(), Megabytes(ResidentBytes()), Megabytes(HeapInUse()),
          feeder.HeldSeconds());
    }
  }
  const std::int64_t residentAtEnd = ResidentBytes();
  const std::int64_t heapAtEnd = HeapInUse();
  // Only the main thread writes the file, at the ticks of the 400 ms timer: its size now is the size
  // the last tick showed, which the panel keeps after the stop.
  const std::int64_t shownSize = main->OutputFile->Size();
  EXPECT_TRUE(ClickStop(*main));
  const double wall = std::chrono::duration<double>(TClock::now() - wallStart).count();
  ASSERT_FALSE(main->Recording);
  ASSERT_EQ(checker.Error(), "");
  const TRecordingCount count = checker.NextRecording();
  ASSERT_EQ(RecordingBoxesFault(dialogs.boxes, count), "");
  const std::string panel = main->StatusPanels[1]->text().toStdString();
  const std::int64_t fileSize = FileSize(path.toStdString());
  progress.Line(
      "stopped after %.0f s (%.1fx): %llu bytes handed to the encoder (+%llu at the ends), "
      "file %lld bytes, panel \"%s\" for the %lld bytes of the last tick; resident %.1f MB at the "
      "start, %.1f MB after a twelfth, %.1f MB at the end, peak %.1f MB; heap %.1f MB then %.1f MB",
      wall, hours * 3600 / wall, static_cast<unsigned long long>(count.forwarded),
      static_cast<unsigned long long>(count.undecided), static_cast<long long>(fileSize), panel.c_str(),
      static_cast<long long>(shownSize), Megabytes(residentAtStart), Megabytes(baseline), Megabytes(residentAtEnd),
      Megabytes(peak), Megabytes(heapBaseline), Megabytes(heapAtEnd));

  EXPECT_EQ(panel, SizeText(shownSize));
  EXPECT_GT(fileSize, shownSize);  // the last pages, written at the stop

  const TOggFileCheck pages = CheckOggFile(path.toStdString());
  ASSERT_EQ(pages.error, "");
  EXPECT_EQ(static_cast<std::int64_t>(pages.bytes), fileSize);
  // The report that met the start of the recording may or may not have reached the encoder.
  const std::uint64_t frames = static_cast<std::uint64_t>(pages.lastGranule) == count.forwarded / 4
                                   ? count.forwarded / 4
                                   : (count.forwarded + count.undecided) / 4;
  EXPECT_EQ(static_cast<std::uint64_t>(pages.lastGranule), frames)
      << "the window gave the encoder " << count.forwarded / 4 << " frames (or " << frames
      << " with the report at the start)";
  progress.Line("Ogg check: %llu pages, last granule position %lld, %s 2^31 frames, %s 4 GiB",
                static_cast<unsigned long long>(pages.pages), static_cast<long long>(pages.lastGranule),
                pages.lastGranule > 0x7fffffffLL ? "past" : "short of", fileSize > 0xffffffffLL ? "past" : "short of");

  // Where the file starts in the pattern: its first frame, unless the report at the start stayed out.
  const std::uint64_t firstFrame =
      frames == count.forwarded / 4 ? count.firstFrame + count.undecided / 4 : count.firstFrame;
  TSoundCheck sound(count.lostFrames == 0 ? firstFrame : 0);
  const TDecodedVorbisFile decoded =
      DecodeVorbisFile(path.toStdString(), [&](const float* const* pcm, long n) { sound.Add(pcm, n); });
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.channels, 2);
  EXPECT_EQ(decoded.rate, 44100);
  EXPECT_EQ(decoded.frames, frames);
  EXPECT_EQ(decoded.pcmTotal, static_cast<std::int64_t>(frames));
  sound.Finish();
  progress.Line(
      "decoded %llu frames (%.3f h); the lowest correlation with the sound recorded, over %llu "
      "stretches of 24 s, was %.4f",
      static_cast<unsigned long long>(decoded.frames), static_cast<double>(decoded.frames) / 44100 / 3600,
      static_cast<unsigned long long>(sound.Stretches()), sound.WorstCorrelation());
  // Lost laps shift what follows them; their place is checked byte by byte on the way in instead.
  if (count.lostFrames == 0) {
    EXPECT_GT(sound.WorstCorrelation(), 0.5) << "the decoded sound is not what was recorded";
  }
  EXPECT_EQ(OgginfoComplaints(path.toStdString()), "");
  progress.Line("ogginfo done");

#if !defined(HIBARUNE_DAY_SANITIZED)
  // A leak of a block or a page per segment would pass this many times over in a day. (A sanitizer
  // holds freed memory back and keeps its own books, so its builds check only the rest.)
  EXPECT_LT(heapAtEnd - heapBaseline, 4 * 1048576) << "the heap grows over the day";
  EXPECT_LT(residentAtEnd - baseline, 8 * 1048576) << "resident memory grows over the day";
#endif
  main.reset();
}

}  // namespace
}  // namespace hibarune::test
