// Real capture through a private PulseAudio server: what is played into its null sink comes back
// through TDirectSoundCapture bit for bit, and a server that dies takes nothing down with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include "capture/DirectSound8Capture.h"
#include "platform/capture/PulseCapture.h"
#include "tests/capture/CaptureLog.h"
#include "tests/capture/DriverContract.h"
#include "tests/support/PulseServer.h"

namespace hibarune {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t BytesPerSecond = 176400;

std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDirectSoundCapture& e) {
    return e.what();
  }
  return "(nothing raised)";
}

std::vector<std::uint8_t> Pattern(std::uint32_t bytes) {
  return PseudoRandomSound(bytes, 0x9E3779B97F4A7C15ull);
}

std::string WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// The capture object with the system's settings, reporting into a log.
void OpenSystemCapture(TDirectSoundCapture& capture, TCaptureLog& log) {
  capture.SetNotifyPriority(TThreadPriority::Higher);
  capture.SetOnCapture(log.Handler(true));
  capture.Open();
  capture.CreateBuffer(44100, 16, 2, 2000, 5);
}

TEST(PulseCapture, RecordsWhatIsPlayedBitForBit) {
  TPulseServer server;
  server.Start();  // throws, and so fails the test, when no server can run
  const auto played = Pattern(4 * BytesPerSecond);
  const std::string file = WriteFile(server.Folder() + "/pattern.raw", played);

  TCaptureLog log;
  TDirectSoundCapture capture;
  OpenSystemCapture(capture, log);
  capture.Start();
  const pid_t player = server.PlayRaw(file);
  ASSERT_GT(player, 0);
  ASSERT_EQ(TPulseServer::Wait(player), 0) << "pacat failed";
  std::this_thread::sleep_for(1500ms);  // the last of the sound reaches the monitor, even on a busy machine
  capture.Stop();
  capture.Start();  // returns once the stop's report is done
  capture.Stop();
  capture.ReleaseBuffer();
  capture.Close();

  const auto joined = log.Bytes();
  ASSERT_EQ(log.LockFailures(), 0);
  ASSERT_GT(joined.size(), played.size()) << "less captured than played";
  // The server fades a new stream in; from 0.25 s on the sound is as played.
  const std::size_t from = BytesPerSecond / 4;
  const auto probe = played.begin() + static_cast<std::ptrdiff_t>(from);
  const auto found = std::search(joined.begin(), joined.end(), probe, probe + 64);
  ASSERT_NE(found, joined.end()) << "the played sound is not in the capture";
  const std::size_t at = static_cast<std::size_t>(found - joined.begin());
  ASSERT_GE(joined.size() - at, played.size() - from) << "the capture ends before the sound does";
  std::size_t firstDifference = played.size();
  for (std::size_t i = from; i < played.size(); ++i) {
    if (joined[at + i - from] != played[i]) {
      firstDifference = i;
      break;
    }
  }
  EXPECT_EQ(firstDifference, played.size()) << "differs from the played sound at byte " << firstDifference;
  // Whole segments, each going on where the last ended, up to the two stops' reports at the end.
  const auto reports = log.Reports();
  ASSERT_GE(reports.size(), 3u);
  for (std::size_t i = 0; i + 2 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].Size % 70560, 0u) << "report " << i;
    EXPECT_EQ(reports[i + 1].Offset, (reports[i].Offset + reports[i].Size) % 352800) << "report " << i + 1;
  }
}

// Each run between a Start and a Stop is one unbroken stretch of the played sound: a start begins with
// new sound at offset 0, with nothing left over from before the stop.
TEST(PulseCapture, EveryRunIsOneStretchOfTheSound) {
  TPulseServer server;
  server.Start();
  const auto played = Pattern(9 * BytesPerSecond);
  const std::string file = WriteFile(server.Folder() + "/pattern.raw", played);

  TCaptureLog log;
  TDirectSoundCapture capture;
  OpenSystemCapture(capture, log);
  const pid_t player = server.PlayRaw(file);
  ASSERT_GT(player, 0);
  std::this_thread::sleep_for(300ms);  // past the sound's fade-in
  // A null sink hands its monitor's first sound over late, in one block; runs are counted once the
  // sound flows.
  capture.Start();
  ASSERT_TRUE(log.WaitReports(1));
  capture.Stop();
  std::vector<std::size_t> runStarts;
  for (int run = 0; run < 3; ++run) {
    capture.Start();  // returns once the last stop's report is done; this run's first is 400 ms away
    runStarts.push_back(log.Bytes().size());
    std::this_thread::sleep_for(1200ms + std::chrono::milliseconds(run * 150));
    capture.Stop();
  }
  capture.Start();
  runStarts.push_back(log.Bytes().size());
  capture.ReleaseBuffer();
  ASSERT_EQ(TPulseServer::Wait(player), 0) << "pacat failed";

  const auto joined = log.Bytes();
  ASSERT_EQ(runStarts.size(), 4u);
  for (std::size_t run = 0; run + 1 < runStarts.size(); ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    const std::vector<std::uint8_t> bytes(joined.begin() + static_cast<std::ptrdiff_t>(runStarts[run]),
                                          joined.begin() + static_cast<std::ptrdiff_t>(runStarts[run + 1]));
    ASSERT_GT(bytes.size(), BytesPerSecond / 2) << "a run of more than a second captured less than half a second";
    const auto probe = bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2);
    const auto found = std::search(played.begin(), played.end(), probe, probe + 64);
    ASSERT_NE(found, played.end()) << "the run is not the played sound";
    const std::ptrdiff_t shift = (found - played.begin()) - static_cast<std::ptrdiff_t>(bytes.size() / 2);
    ASSERT_GE(shift, 0) << "the run begins before the sound did";
    ASSERT_LE(shift + static_cast<std::ptrdiff_t>(bytes.size()), static_cast<std::ptrdiff_t>(played.size()));
    const auto differs = std::mismatch(bytes.begin(), bytes.end(), played.begin() + shift);
    if (differs.first != bytes.end()) {
      const auto at = differs.first - bytes.begin();
      const auto elsewhere = std::search(played.begin(), played.end(), differs.first,
                                         differs.first + std::min<std::ptrdiff_t>(64, bytes.end() - differs.first));
      ADD_FAILURE() << "the run is not one stretch: byte " << at << " of " << bytes.size() << " differs; "
                    << (elsewhere == played.end() ? std::string("what follows is not in the sound")
                                                  : "what follows is sound from byte " +
                                                        std::to_string(elsewhere - played.begin()) + ", expected " +
                                                        std::to_string(shift + at));
    }
  }
}

TEST(PulseCapture, ServerKilledWhileCapturing) {
  TPulseServer server;
  server.Start();
  TCaptureLog log;
  auto capture = std::make_unique<TDirectSoundCapture>();
  OpenSystemCapture(*capture, log);
  capture->Start();
  ASSERT_TRUE(log.WaitReports(1)) << "no report from the running capture";

  server.Kill();
  // Once the client library has noticed, the reads fail with their messages.
  ASSERT_TRUE(Eventually([&] { return MessageOf([&] { capture->GetReadPosition(); }) != "(nothing raised)"; }, 10s));
  EXPECT_EQ(MessageOf([&] { capture->GetReadPosition(); }), "位置の取得に失敗しました。");
  std::uint8_t bytes[64];
  EXPECT_EQ(MessageOf([&] { capture->Read(bytes, 0, sizeof bytes); }), "バッファのロックに失敗しました。");
  EXPECT_EQ(MessageOf([&] { capture->Start(); }), "再生に失敗しました。");

  const auto before = std::chrono::steady_clock::now();
  auto released = std::async(std::launch::async, [&] {
    capture->Stop();
    capture->ReleaseBuffer();
    capture->Close();
    capture.reset();
  });
  ASSERT_EQ(released.wait_for(1s), std::future_status::ready) << "releasing the capture object hangs";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
  std::printf("released in %lld ms after the server was gone\n", static_cast<long long>(took.count()));
  EXPECT_EQ(log.LockFailures(), 0);
}

TEST(PulseCapture, KeepsTheDriverContract) {
  TPulseServer server;
  server.Start();
  TPulseCaptureDriver driver;
  CheckDriverContract(driver);
}

TEST(PulseCapture, NoServerOrNoSourceFailsToOpen) {
  TPulseServer server;  // environment points at its folder, where nothing listens yet
  TDirectSoundCapture capture;
  EXPECT_EQ(MessageOf([&] { capture.Open(); }), "IDirectSoundCapture8 の取得に失敗しました。");

  server.Start();
  capture.Open();
  capture.Close();
  // Without its sink the server has no source at all.
  ASSERT_EQ(TPulseServer::Run({"pactl", "unload-module", "module-null-sink"}), 0);
  EXPECT_EQ(MessageOf([&] { capture.Open(); }), "IDirectSoundCapture8 の取得に失敗しました。");
}

}  // namespace
}  // namespace hibarune
