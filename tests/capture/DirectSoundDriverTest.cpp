// SPDX-License-Identifier: GPL-3.0-or-later
// The DirectSound driver on the platform's own capture, with a known tone playing into the default
// capture device. tests/capture/directsound_tone.sh has this program write the tone
// (--write-tone FILE.wav), plays it into a private PulseAudio null sink whose monitor Wine's
// DirectSound records, keeps that source running before the test starts, and runs the test under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "capture/DirectSound8Capture.h"
#include "capture/driver/directsound/DirectSoundDriver.h"
#include "capture/driver/directsound/SystemCapture.h"
#include "platform/Event.h"
#include "tests/capture/DriverContract.h"

namespace hibarune::test {
namespace {

using Clock = std::chrono::steady_clock;

// The tone the script plays. Not a divisor of 44100 in whole periods per 10 ms, so that a lost or
// doubled stretch of sound breaks the sine wherever it happens.
constexpr double ToneHz = 997.0;
constexpr double ToneAmplitude = 16384.0;
constexpr std::uint32_t Rate = 44100;
constexpr std::uint32_t Frame = 4;
constexpr std::uint32_t Ring = 352800;  // 2 s, in 5 segments of 400 ms, as the window makes it
constexpr std::uint32_t Segment = Ring / 5;

TEST(DirectSoundDriver, KeepsTheDriverContract) {
  TDirectSoundCaptureDriver driver;
  CheckDriverContract(driver);
}

TEST(DirectSoundDriver, ResultTextsNameTheResult) {
  const struct {
    std::uint32_t result;
    const char* text;
  } cases[] = {
      {0x88780078u, "DSERR_NODRIVER (0x88780078)"},
      {0x8878000Au, "DSERR_ALLOCATED (0x8878000A)"},
      {0x88780064u, "DSERR_BADFORMAT (0x88780064)"},
      {0x8878ABCDu, "HRESULT 0x8878ABCD"},  // nobody's text
  };
  for (const auto& c : cases) EXPECT_EQ(SystemResultText(static_cast<std::int32_t>(c.result)), c.text);
  // The system's own message, then the result.
  const std::string memory = SystemResultText(static_cast<std::int32_t>(0x8007000Eu));
  EXPECT_GT(memory.size(), std::string(" (0x8007000E)").size()) << memory;
  EXPECT_EQ(memory.substr(memory.size() - 13), " (0x8007000E)") << memory;
}

TEST(DirectSoundDriver, UnknownDeviceIsRefused) {
  TDirectSoundCaptureDriver driver;
  const GUID other{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  IDirectSoundCapture8* device = nullptr;
  EXPECT_EQ(driver.CreateDevice(&other, &device), DSERR_NODRIVER);
  EXPECT_EQ(device, nullptr);
}

// Takes everything up to the read cursor out of the ring at each segment's event, as the capture
// module does, over two runs of capture with a Stop and a Start between them.
class TToneReader {
 public:
  explicit TToneReader(IDirectSoundCaptureBuffer* buffer) : buffer_(buffer) {}

  // Takes what came since the last take (or since the Start), checking that nothing was lapped.
  void Take() {
    TCaptureCounters counters;
    ASSERT_EQ(buffer_->GetCounters(&counters), DS_OK);
    std::uint32_t read = 0;
    ASSERT_EQ(buffer_->GetCurrentPosition(nullptr, &read), DS_OK);
    const std::uint32_t bytes = (read + Ring - taken_) % Ring;
    ASSERT_LT(counters.CapturedBytes - runTaken_, std::uint64_t{Ring}) << "the reader was lapped";
    EXPECT_EQ(counters.MissingFrames, 0u);
    void* p1 = nullptr;
    void* p2 = nullptr;
    std::uint32_t n1 = 0;
    std::uint32_t n2 = 0;
    ASSERT_EQ(buffer_->Lock(taken_, bytes, &p1, &n1, &p2, &n2, 0), DS_OK);
    Append(p1, n1);
    Append(p2, n2);
    buffer_->Unlock(p1, n1, p2, n2);
    taken_ = read;
    runTaken_ += bytes;
  }

  // A Start begins at offset 0.
  void Restarted() {
    taken_ = 0;
    runTaken_ = 0;
  }

  const std::vector<std::int16_t>& Samples() const { return samples_; }

 private:
  void Append(const void* piece, std::uint32_t bytes) {
    const auto* s = static_cast<const std::int16_t*>(piece);
    samples_.insert(samples_.end(), s, s + bytes / 2);
  }

  IDirectSoundCaptureBuffer* buffer_;
  std::uint32_t taken_ = 0;
  std::uint64_t runTaken_ = 0;
  std::vector<std::int16_t> samples_;
};

// The largest jump of the left channel away from the sine it follows: x[n] = 2 cos(w) x[n-1] - x[n-2]
// holds for a pure tone up to rounding, and breaks wherever sound is missing, doubled or out of place.
double LargestBreak(const std::vector<std::int16_t>& s, std::size_t* where) {
  const double k = 2 * std::cos(2 * std::numbers::pi * ToneHz / Rate);
  double largest = 0;
  for (std::size_t i = 4; i < s.size(); i += 2) {
    const double r = std::abs(s[i] - k * s[i - 2] + s[i - 4]);
    if (r > largest) {
      largest = r;
      *where = i / 2;
    }
  }
  return largest;
}

// Rising zero crossings of the left channel, interpolated, over the whole capture.
double Frequency(const std::vector<std::int16_t>& s) {
  double first = -1;
  double last = -1;
  int crossings = 0;
  for (std::size_t i = 2; i < s.size(); i += 2) {
    if (s[i - 2] < 0 && s[i] >= 0) {
      const double at = (i - 2) / 2 + double(-s[i - 2]) / (s[i] - s[i - 2]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) * Rate / (last - first) : 0;
}

double DecibelsOf(double rms) { return 20 * std::log10(rms / (ToneAmplitude / std::sqrt(2.0))); }

double Rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(to - from));
}

TEST(DirectSoundDriver, CapturesTheToneWholeAcrossAStopAndStart) {
  TDirectSoundCaptureDriver driver;
  IDirectSoundCapture8* device = nullptr;
  ASSERT_EQ(driver.CreateDevice(nullptr, &device), DS_OK) << CaptureFailureCause();
  WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, Rate, Rate * Frame, Frame, 16, 0};
  DSCBUFFERDESC desc{28, 0, Ring, 0, &format, 0, nullptr};
  IDirectSoundCaptureBuffer* buffer = nullptr;
  ASSERT_EQ(device->CreateCaptureBuffer(&desc, &buffer, nullptr), DS_OK) << CaptureFailureCause();
  device->Release();
  TEvent segment(TEvent::Kind::AutoReset);
  TEvent stop(TEvent::Kind::ManualReset);
  std::vector<DSBPOSITIONNOTIFY> positions;
  for (std::uint32_t i = 0; i < 5; ++i) positions.push_back({i * Segment, &segment});
  positions.push_back({DSBPN_OFFSETSTOP, &stop});
  IDirectSoundNotify* notify = nullptr;
  ASSERT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)), DS_OK);
  ASSERT_EQ(notify->SetNotificationPositions(static_cast<std::uint32_t>(positions.size()), positions.data()), DS_OK);
  notify->Release();

  TToneReader reader(buffer);
  std::vector<double> intervals;  // between segment events, ms
  const auto capture = [&](int segments) {
    auto last = Clock::now();
    for (int i = 0; i < segments; ++i) {
      ASSERT_TRUE(WaitForSingle(segment, 3000)) << "no segment event";
      const auto now = Clock::now();
      if (i > 0) intervals.push_back(std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
      reader.Take();
    }
  };
  const auto started = Clock::now();
  ASSERT_EQ(buffer->Start(DSCBSTART_LOOPING), DS_OK);
  capture(12);
  // A recording begins with a Stop and a Start: the sound goes on across them.
  ASSERT_EQ(buffer->Stop(), DS_OK);
  const auto firstStop = Clock::now();
  ASSERT_TRUE(WaitForSingle(stop, 0));
  stop.Reset();
  reader.Take();
  const std::size_t seam = reader.Samples().size() / 2;
  ASSERT_EQ(buffer->Start(DSCBSTART_LOOPING), DS_OK);
  reader.Restarted();
  capture(13);
  ASSERT_EQ(buffer->Stop(), DS_OK);
  const auto stopped = Clock::now();
  reader.Take();
  buffer->Release();

  const std::vector<std::int16_t>& s = reader.Samples();
  const double seconds = double(s.size() / 2) / Rate;
  const double wall = std::chrono::duration<double>(stopped - started).count();
  const double firstRun = double(seam) / Rate;
  const double firstWall = std::chrono::duration<double>(firstStop - started).count();
  double mean = 0;
  for (double i : intervals) mean += i;
  mean /= double(intervals.size());
  std::size_t where = 0;
  const double largest = LargestBreak(s, &where);
  std::printf(
      "captured %.3f s in %.3f s (first run %.3f s in %.3f s), %.2f Hz, %+.2f dB, onset %+.2f dB, "
      "largest break %.0f at %.3f s (seam at %.3f s), segment events every %.1f ms (%.1f to %.1f)\n",
      seconds, wall, firstRun, firstWall, Frequency(s), DecibelsOf(Rms(s, 0, s.size())), DecibelsOf(Rms(s, 0, 2 * 441)),
      largest, double(where) / Rate, double(seam) / Rate, mean, *std::min_element(intervals.begin(), intervals.end()),
      *std::max_element(intervals.begin(), intervals.end()));

  // The first sound is the tone at its level, right from the Start: nothing of it came late.
  EXPECT_NEAR(DecibelsOf(Rms(s, 0, 2 * 441)), 0, 0.2) << "the first 10 ms";
  EXPECT_NEAR(firstRun, firstWall, 0.1) << "the sound of the first run against the clock";
  // The whole, across the seam: every sample in its place, at the tone's pitch and level.
  EXPECT_NEAR(seconds, wall, 0.1);
  EXPECT_LT(largest, 0.02 * ToneAmplitude) << "sound lost or doubled at " << double(where) / Rate << " s";
  EXPECT_NEAR(Frequency(s), ToneHz, 0.1);
  EXPECT_NEAR(DecibelsOf(Rms(s, 0, s.size())), 0, 0.1);
  // The segment events come at the segments' pace, whatever the platform's own periods.
  EXPECT_NEAR(mean, 400, 20);
}

// The capture module over this driver as the window drives it: the default device, 2 s in 5 segments
// of 400 ms, and a Stop and Start between two runs as a recording begins with.
TEST(DirectSoundDriver, CaptureObjectReportsEverySegmentOfTheTone) {
  TDirectSoundCapture capture;
  capture.Open();
  capture.CreateBuffer(Rate, 16, 2, 2000, 5);
  ASSERT_EQ(capture.SegmentSize(), Segment);
  std::vector<std::int16_t> sound;
  sound.reserve(12 * Rate * 2);
  std::vector<std::uint32_t> sizes;
  std::vector<Clock::time_point> times;
  capture.SetOnCapture([&](TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
    const TLockedRegion region = sender->LockRegion(offset, size);
    ASSERT_TRUE(region.Lent());
    const auto* p1 = static_cast<const std::int16_t*>(region.Piece1());
    const auto* p2 = static_cast<const std::int16_t*>(region.Piece2());
    sound.insert(sound.end(), p1, p1 + region.Length1() / 2);
    if (p2) sound.insert(sound.end(), p2, p2 + region.Length2() / 2);
    sizes.push_back(size);
    times.push_back(Clock::now());
  });
  const auto started = Clock::now();
  capture.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  capture.Stop();
  capture.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  capture.Stop();
  capture.WaitForStopReport();
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  const TCaptureGaps gaps = capture.Gaps();
  capture.Close();

  std::size_t where = 0;
  const double largest = LargestBreak(sound, &where);
  const double seconds = double(sound.size() / 2) / Rate;
  std::printf("capture object: %zu reports, %.3f s of sound in %.3f s, largest break %.0f at %.3f s\n", sizes.size(),
              seconds, wall, largest, double(where) / Rate);
  // Whole segments while capture runs; what was left at each stop in the report after it.
  std::size_t partial = 0;
  for (std::uint32_t size : sizes) partial += size % Segment != 0 ? 1 : 0;
  EXPECT_LE(partial, 2u);
  EXPECT_NEAR(seconds, wall, 0.15);
  EXPECT_LT(largest, 0.02 * ToneAmplitude) << "sound lost or doubled at " << double(where) / Rate << " s";
  EXPECT_EQ(gaps.MissingFrames, 0u);
  EXPECT_EQ(gaps.Count, 0u);
  EXPECT_NEAR(DecibelsOf(Rms(sound, 0, sound.size())), 0, 0.1);
}

// A format the platform's device refuses (Wine's takes no more than 8 channels) gives the capture
// module's text, with the system's cause.
TEST(DirectSoundDriver, RefusedFormatCarriesTheSystemsCause) {
  TDirectSoundCapture capture;
  capture.Open();
  try {
    capture.CreateBuffer(Rate, 16, 9, 2000, 5);
    FAIL() << "9 channels were taken";
  } catch (const EDirectSoundCapture& e) {
    EXPECT_STREQ(e.what(), "44100Hz 16Bit 9ch でのバッファの作成に失敗しました。");
    EXPECT_EQ(e.Cause(), "DSERR_BADFORMAT (0x88780064)");
  }
}

// Run by directsound_tone.sh --kill-server, which kills the sound server once this test has written
// the file HIBARUNE_TEST_KILL_MARKER names. Wine's DirectSound then goes on saying that it captures,
// but its cursor stays put.
TEST(DirectSoundDriver, SoundServerGoneIsALoss) {
  const char* marker = std::getenv("HIBARUNE_TEST_KILL_MARKER");
  if (!marker) GTEST_SKIP() << "needs directsound_tone.sh --kill-server";
  TDirectSoundCaptureDriver driver;
  IDirectSoundCapture8* device = nullptr;
  ASSERT_EQ(driver.CreateDevice(nullptr, &device), DS_OK) << CaptureFailureCause();
  WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, Rate, Rate * Frame, Frame, 16, 0};
  DSCBUFFERDESC desc{28, 0, Ring, 0, &format, 0, nullptr};
  IDirectSoundCaptureBuffer* buffer = nullptr;
  ASSERT_EQ(device->CreateCaptureBuffer(&desc, &buffer, nullptr), DS_OK) << CaptureFailureCause();
  device->Release();
  TEvent segment(TEvent::Kind::AutoReset);
  TEvent stop(TEvent::Kind::ManualReset);
  const DSBPOSITIONNOTIFY positions[] = {{Segment, &segment}, {DSBPN_OFFSETSTOP, &stop}};
  IDirectSoundNotify* notify = nullptr;
  ASSERT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)), DS_OK);
  ASSERT_EQ(notify->SetNotificationPositions(2, positions), DS_OK);
  notify->Release();
  ASSERT_EQ(buffer->Start(DSCBSTART_LOOPING), DS_OK);
  ASSERT_TRUE(WaitForSingle(segment, 3000)) << "no sound before the server went";
  std::FILE* file = std::fopen(marker, "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  const auto killed = Clock::now();

  ASSERT_TRUE(WaitForSingle(stop, 15000)) << "capture went on without its server";
  std::printf("the loss was seen %.1f s after the server was told to go\n",
              std::chrono::duration<double>(Clock::now() - killed).count());
  // The loss is made known just after the stop event.
  std::uint32_t status = 0;
  for (int i = 0; i < 100 && (status & DSCBSTATUS_LOST) == 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(buffer->GetStatus(&status), DS_OK);
  }
  EXPECT_EQ(status & DSCBSTATUS_LOST, DSCBSTATUS_LOST);
  EXPECT_EQ(status & DSCBSTATUS_CAPTURING, 0u);
  EXPECT_FALSE(CaptureFailureCause().empty());
  // What came before the loss can still be taken.
  std::uint32_t read = 0;
  ASSERT_EQ(buffer->GetCurrentPosition(nullptr, &read), DS_OK);
  EXPECT_GE(read, Segment);
  void* p1 = nullptr;
  void* p2 = nullptr;
  std::uint32_t n1 = 0;
  std::uint32_t n2 = 0;
  ASSERT_EQ(buffer->Lock(0, read, &p1, &n1, &p2, &n2, 0), DS_OK);
  EXPECT_EQ(n1, read);
  buffer->Unlock(p1, n1, p2, n2);
  SetCaptureFailureCause("");
  EXPECT_EQ(buffer->Start(DSCBSTART_LOOPING), DSERR_NODRIVER);
  EXPECT_FALSE(CaptureFailureCause().empty());
  stop.Reset();
  EXPECT_EQ(buffer->Stop(), DS_OK);
  EXPECT_FALSE(WaitForSingle(stop, 0)) << "a second stop event";
  buffer->Release();
}

// The tone as a WAV file of `seconds`.
bool WriteTone(const char* path, std::uint32_t seconds) {
  std::FILE* file = std::fopen(path, "wb");
  if (!file) return false;
  const std::uint32_t data = seconds * Rate * Frame;
  const auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, file); };
  const auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, file); };
  std::fwrite("RIFF", 1, 4, file);
  u32(36 + data);
  std::fwrite("WAVEfmt ", 1, 8, file);
  u32(16);
  u16(1);
  u16(2);
  u32(Rate);
  u32(Rate * Frame);
  u16(Frame);
  u16(16);
  std::fwrite("data", 1, 4, file);
  u32(data);
  for (std::uint32_t i = 0; i < seconds * Rate; ++i) {
    const auto v =
        static_cast<std::int16_t>(std::lround(ToneAmplitude * std::sin(2 * std::numbers::pi * ToneHz * i / Rate)));
    const std::int16_t frame[2] = {v, v};
    std::fwrite(frame, 2, 2, file);
  }
  return std::fclose(file) == 0;
}

}  // namespace
}  // namespace hibarune::test

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-tone") == 0) return hibarune::test::WriteTone(argv[2], 60) ? 0 : 1;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
