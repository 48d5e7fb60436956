// SPDX-License-Identifier: GPL-3.0-or-later
// Real capture through a private sound server (PulseAudio, or PipeWire when the test is registered
// for it, see PulseServer.h): what is played into its null sink comes back through
// TDirectSoundCapture bit for bit, a device or server that goes away leaves the sound captured before
// it and its reason, the device's return is seen, and every gap is counted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "capture/DirectSound8Capture.h"
#include "capture/driver/pulse/PulseCapture.h"
#include "capture/driver/pulse/PulseFunctions.h"
#include "tests/capture/CaptureLog.h"
#include "tests/capture/DriverContract.h"
#include "tests/support/PulseServer.h"

namespace hibarune::test {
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

std::vector<std::uint8_t> Pattern(std::uint32_t bytes) { return PseudoRandomSound(bytes, 0x9E3779B97F4A7C15ull); }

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
                    << (elsewhere == played.end()
                            ? std::string("what follows is not in the sound")
                            : "what follows is sound from byte " + std::to_string(elsewhere - played.begin()) +
                                  ", expected " + std::to_string(shift + at));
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

// Volume controls and desktop settings show the stream under the program's desktop id and icon, as a
// recorder.
TEST(PulseCapture, TheStreamSaysWhoRecords) {
  TPulseServer server;
  server.Start();
  TCaptureLog log;
  TDirectSoundCapture capture;
  OpenSystemCapture(capture, log);
  capture.Start();
  for (const char* property :
       {"application.id = \"org.hibarune.Hibarune\"", "application.icon_name = \"org.hibarune.Hibarune\"",
        "media.role = \"production\"", "application.name = \"Hibarune\""}) {
    EXPECT_EQ(TPulseServer::Run({"sh", "-c", std::string("pactl list source-outputs | grep -qF '") + property + "'"}),
              0)
        << "the capture stream lacks " << property;
  }
  capture.Stop();
}

// A new device appears and becomes the default: a null sink whose monitor is made the default
// source, once the server has it.
void AddDefaultDevice(const std::string& sink) {
  ASSERT_EQ(TPulseServer::Run({"pactl", "load-module", "module-null-sink", "sink_name=" + sink}), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        return TPulseServer::Run({"pactl", "set-default-source", sink + ".monitor"}) == 0;
      },
      10s));
}

// A new default source is followed: the server moves the stream, capture goes on from there, and
// nothing counts as lost.
TEST(PulseCapture, FollowsANewDefaultSource) {
  TPulseServer server;
  server.Start();
  TCaptureLog log;
  TDirectSoundCapture capture;
  OpenSystemCapture(capture, log);
  capture.Start();
  ASSERT_TRUE(log.WaitReports(1));
  ASSERT_NO_FATAL_FAILURE(AddDefaultDevice("hibarune_other"));
  const std::string onOther =
      "pactl list source-outputs | grep -q \"Source: $(pactl list short sources | awk '$2 == "
      "\"hibarune_other.monitor\" { print $1 }')$\"";
  EXPECT_TRUE(Eventually(
      [&] {
        return TPulseServer::Run({"sh", "-c", onOther}) == 0;
      },
      10s))
      << "the stream was not moved";
  const std::size_t reports = log.Reports().size();
  EXPECT_TRUE(log.WaitReports(reports + 3)) << "capture stopped after the move";
  EXPECT_FALSE(capture.DeviceLost());
  EXPECT_EQ(capture.Gaps().Count, 0u);
  capture.Stop();
}

struct TReplacedSource {
  const char* name;
  const char* sink;  // the null sink whose monitor capture starts on
  bool lost;         // whether its removal after the move ends capture
};

class PulseReplacedSource : public ::testing::TestWithParam<TReplacedSource> {};

// A real device appears and becomes the default, and the source capture started on is removed right
// after. When that source was the placeholder a server offers while it has no device (auto_null, from
// PulseAudio's module-always-sink or WirePlumber), the new device is what the user was waiting for:
// capture follows it. When it was a device of its own, the user's device has gone: a loss.
TEST_P(PulseReplacedSource, TheRemovalOfTheSourceLeftBehindIsALossUnlessItWasThePlaceholder) {
  TPulseServer server(GetParam().sink);
  if (server.Kind() != TPulseServer::TKind::PulseAudio)
    GTEST_SKIP() << "WirePlumber keeps the name auto_null for its own placeholder";
  server.Start();
  TCaptureLog log;
  TDirectSoundCapture capture;
  OpenSystemCapture(capture, log);
  capture.Start();
  ASSERT_TRUE(log.WaitReports(1));
  ASSERT_NO_FATAL_FAILURE(AddDefaultDevice("hibarune_real"));
  // Only the sink capture started on: the new device stays.
  ASSERT_EQ(TPulseServer::Run({"sh", "-c",
                               std::string("pactl unload-module $(pactl list short modules | awk '$2 == "
                                           "\"module-null-sink\" && $3 ~ /sink_name=") +
                                   GetParam().sink + "/ { print $1 }')"}),
            0);
  const bool lost = Eventually([&] { return capture.DeviceLost(); }, 2s);
  EXPECT_EQ(lost, GetParam().lost);
  if (!GetParam().lost) {
    const std::size_t reports = log.Reports().size();
    EXPECT_TRUE(log.WaitReports(reports + 3)) << "capture stopped after the placeholder went";
    EXPECT_EQ(capture.Gaps().Count, 0u);
  }
  capture.Stop();
}

INSTANTIATE_TEST_SUITE_P(Sources, PulseReplacedSource,
                         ::testing::Values(TReplacedSource{"Placeholder", "auto_null", false},
                                           TReplacedSource{"RealDevice", "hibarune_sink", true}),
                         [](const auto& info) { return std::string(info.param.name); });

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
  server.UnloadSink();
  if (server.Kind() == TPulseServer::TKind::PulseAudio) {
    // Without its sink the server has no source at all.
    EXPECT_EQ(MessageOf([&] { capture.Open(); }), "IDirectSoundCapture8 の取得に失敗しました。");
  } else {
    // PipeWire's session manager puts a dummy device in its place at once.
    ASSERT_TRUE(Eventually([&] { return MessageOf([&] { capture.Open(); }) == "(nothing raised)"; }, 10s));
  }
}

// A server that takes the connection and never answers (hung, or a stale socket's listener) is given
// up on with its reason, rather than holding the window.
TEST(PulseCapture, AServerThatNeverAnswersIsGivenUp) {
  TPulseServer server;  // for its private folder and environment; not started
  const std::string path = server.Folder() + "/silent.socket";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);  // the backlog takes the connection; nothing ever reads it
  const std::string old = getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  TDirectSoundCapture capture;
  std::string cause;
  const auto started = std::chrono::steady_clock::now();
  try {
    capture.Open();
  } catch (const EDirectSoundCapture& e) {
    cause = e.Cause();
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  setenv("PULSE_SERVER", old.c_str(), 1);
  close(listener);
  EXPECT_EQ(cause, "the server does not answer");
  EXPECT_LT(waited, 20.0);
}

// Where in the played sound a stretch of captured bytes lies, from a probe of 64 bytes at `at`.
std::ptrdiff_t PlaceInSound(const std::vector<std::uint8_t>& played, const std::vector<std::uint8_t>& bytes,
                            std::size_t at) {
  const auto probe = bytes.begin() + static_cast<std::ptrdiff_t>(at);
  const auto found = std::search(played.begin(), played.end(), probe, probe + 64);
  if (found == played.end()) return -1;
  return (found - played.begin()) - static_cast<std::ptrdiff_t>(at);
}

// The captured bytes from `from` on are the played sound from `shift + from` on, up to the end.
std::string OneStretch(const std::vector<std::uint8_t>& played, const std::vector<std::uint8_t>& bytes,
                       std::size_t from, std::ptrdiff_t shift) {
  if (shift < 0) return "not the played sound";
  if (static_cast<std::size_t>(shift) + bytes.size() > played.size()) return "longer than the played sound";
  const auto differs = std::mismatch(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                                     played.begin() + shift + static_cast<std::ptrdiff_t>(from));
  if (differs.first == bytes.end()) return "";
  return "byte " + std::to_string(differs.first - bytes.begin()) + " of " + std::to_string(bytes.size()) + " differs";
}

enum class TLoss { UnloadSink, KillServer };

class PulseLoss : public ::testing::TestWithParam<TLoss> {};

// The device or server goes away in the middle of a segment: every byte moved into the ring before
// the loss still reaches the handler (the stop's report carries the partial segment), the bytes are
// the played sound without a break, and the reads fail with their messages and the server's reason.
TEST_P(PulseLoss, EverythingCapturedBeforeTheLossIsReported) {
  TPulseServer server;
  server.Start();
  const auto played = Pattern(8 * BytesPerSecond);
  const std::string file = WriteFile(server.Folder() + "/pattern.raw", played);
  TCaptureLog log;
  TDirectSoundCapture capture;
  OpenSystemCapture(capture, log);
  const pid_t player = server.PlayRaw(file);
  ASSERT_GT(player, 0);
  std::this_thread::sleep_for(300ms);  // past the fade-in
  capture.Start();
  ASSERT_TRUE(log.WaitReports(2));
  std::this_thread::sleep_for(170ms);  // into the next segment
  if (GetParam() == TLoss::UnloadSink)
    server.UnloadSink();
  else
    server.Kill();
  ASSERT_TRUE(Eventually([&] { return capture.DeviceLost(); }, 10s)) << "the loss was not noticed";
  capture.WaitForStopReport();
  TCaptureCounters counters;
  ASSERT_EQ(capture.CaptureBuffer()->GetCounters(&counters), DS_OK);
  const auto joined = log.Bytes();
  EXPECT_EQ(joined.size(), counters.CapturedBytes) << "captured bytes that were never reported";
  EXPECT_NE(joined.size() % 70560, 0u) << "the loss came at a segment's end: the partial segment was not tried";
  ASSERT_GT(joined.size(), 2u * 70560);
  const std::size_t probe = joined.size() / 2;
  // The first segment may begin before the sound reached the monitor.
  EXPECT_EQ(OneStretch(played, joined, 70560, PlaceInSound(played, joined, probe)), "");
  try {
    capture.GetReadPosition();
    ADD_FAILURE() << "GetReadPosition works after the loss";
  } catch (const EDirectSoundCapture& e) {
    EXPECT_STREQ(e.what(), "位置の取得に失敗しました。");
    EXPECT_FALSE(e.Cause().empty()) << "no reason given";
    std::printf("cause: %s\n", e.Cause().c_str());
  }
  EXPECT_EQ(MessageOf([&] { capture.Start(); }), "再生に失敗しました。");
  capture.Stop();
  capture.Close();
  kill(player, SIGKILL);
  TPulseServer::Wait(player);
}

INSTANTIATE_TEST_SUITE_P(Losses, PulseLoss, ::testing::Values(TLoss::UnloadSink, TLoss::KillServer),
                         [](const auto& info) {
                           return info.param == TLoss::UnloadSink ? "UnloadSink" : "KillServer";
                         });

// The watch reports a server that starts later, and one that comes back after it was killed, within
// seconds: its timed retry comes only every half minute, so what it acts on is the socket appearing.
TEST(PulseCapture, TheWatchSeesTheServerArrive) {
  TPulseServer server;
  std::atomic<int> calls{0};
  TDirectSoundCapture capture;
  capture.WatchForDevice([&] { ++calls; });
  ASSERT_TRUE(capture.Watching());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(calls, 0) << "a device announced while no server runs";
  server.Start();
  ASSERT_TRUE(Eventually([&] { return calls > 0; }, 10s)) << "the server's arrival was not seen";
  capture.Open();
  capture.Close();

  server.Kill();
  std::this_thread::sleep_for(500ms);
  calls = 0;
  server.Start();
  ASSERT_TRUE(Eventually([&] { return calls > 0; }, 10s)) << "the server's return was not seen";
  capture.StopWatching();
  EXPECT_FALSE(capture.Watching());
}

// Capture on a private server while a pattern plays into its sink, the sound flowing from `from` on in
// the log.
class PulsePlaying : public ::testing::Test {
 protected:
  void StartPlaying(std::uint32_t seconds) {
    server.Start();
    played = Pattern(seconds * BytesPerSecond);
    const std::string file = WriteFile(server.Folder() + "/pattern.raw", played);
    OpenSystemCapture(capture, log);
    player = server.PlayRaw(file);
    ASSERT_GT(player, 0);
    std::this_thread::sleep_for(300ms);
    capture.Start();
    ASSERT_TRUE(log.WaitReports(1));
    from = log.Bytes().size();
  }

  // Stops capture and expects no gap, and at least `seconds` of one unbroken stretch of the played sound.
  void ExpectOneStretch(std::uint32_t seconds) {
    capture.Stop();
    capture.WaitForStopReport();
    EXPECT_EQ(capture.Gaps().Count, 0u);
    capture.ReleaseBuffer();
    const auto joined = log.Bytes();
    ASSERT_GT(joined.size(), from + BytesPerSecond * seconds);
    EXPECT_EQ(OneStretch(played, joined, from, PlaceInSound(played, joined, from)), "");
  }

  void TearDown() override {
    if (player <= 0) return;
    kill(player, SIGKILL);
    TPulseServer::Wait(player);
  }

  TPulseServer server;
  TCaptureLog log;
  TDirectSoundCapture capture;
  std::vector<std::uint8_t> played;
  pid_t player = -1;
  std::size_t from = 0;
};

// A Start right after a Stop (every recording begins so) loses nothing at the seam: with sound
// playing throughout, the reports of many runs joined are one unbroken stretch of it, and no run
// counts a gap.
TEST_F(PulsePlaying, StartAfterStopLosesNothing) {
  StartPlaying(12);
  constexpr int Runs = 14;
  for (int run = 0; run < Runs; ++run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + 37 * run));
    capture.Stop();
    // The window does some work between the two; a fragment may well arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(run * 5));
    capture.Start();
    const TCaptureGaps gaps = capture.Gaps();
    EXPECT_EQ(gaps.Count, 0u) << "run " << run;
  }
  std::this_thread::sleep_for(500ms);
  ExpectOneStretch(4);
  ASSERT_EQ(TPulseServer::Wait(std::exchange(player, -1)), 0) << "pacat failed";
}

// Asking for a slower delivery and back, again and again while sound plays, changes only how the sound
// comes in: one unbroken stretch, and no gap counted. (On PipeWire, where such a change can cost a
// stretch of sound, the driver keeps its interval, and this holds all the more.)
TEST_F(PulsePlaying, ChangingTheDeliveryIntervalLosesNothing) {
  StartPlaying(8);
  for (int change = 0; change < 10; ++change) {
    capture.SetDeliveryInterval(change % 2 == 0 ? 100 : 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 41 * change));
  }
  ExpectOneStretch(3);
}

// A notification thread held longer than a lap of the ring loses what the device wrote over: the
// count says how much, within 50 ms of what is missing from the reported sound.
TEST(PulseCapture, ALateThreadCountsTheLapItLost) {
  TPulseServer server;
  server.Start();
  const auto played = Pattern(10 * BytesPerSecond);
  const std::string file = WriteFile(server.Folder() + "/pattern.raw", played);
  TCaptureLog log;
  const TCaptureEvent record = log.Handler(true);
  std::atomic<int> reports{0};
  TDirectSoundCapture capture;
  capture.SetNotifyPriority(TThreadPriority::Higher);
  capture.SetOnCapture([&](TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
    record(sender, offset, size);
    if (++reports == 3) std::this_thread::sleep_for(2600ms);  // a stall longer than the 2 s ring
  });
  capture.Open();
  capture.CreateBuffer(44100, 16, 2, 2000, 5);
  const pid_t player = server.PlayRaw(file);
  ASSERT_GT(player, 0);
  std::this_thread::sleep_for(300ms);
  capture.Start();
  ASSERT_TRUE(Eventually([&] { return reports >= 8; }, 20s));
  capture.Stop();
  capture.WaitForStopReport();
  const TCaptureGaps gaps = capture.Gaps();
  capture.ReleaseBuffer();
  kill(player, SIGKILL);
  TPulseServer::Wait(player);

  // Where the reported sound jumps ahead in the played sound, and by how much.
  const auto joined = log.Bytes();
  const std::ptrdiff_t shift = PlaceInSound(played, joined, 70560);
  ASSERT_GE(shift, 0);
  const auto differs = std::mismatch(joined.begin() + 70560, joined.end(), played.begin() + shift + 70560);
  ASSERT_NE(differs.first, joined.end()) << "nothing is missing after a stall of 2.6 s";
  const std::size_t at = static_cast<std::size_t>(differs.first - joined.begin());
  const std::ptrdiff_t later = PlaceInSound(played, joined, at);
  ASSERT_GT(later, shift) << "what follows the stall is not later sound";
  EXPECT_EQ(OneStretch(played, joined, at, later), "") << "more than one jump";
  const double missing = static_cast<double>(later - shift) / BytesPerSecond;
  const double counted = static_cast<double>(gaps.MissingFrames) / 44100;
  std::printf("missing %.3f s, counted %.3f s in %u gaps\n", missing, counted, gaps.Count);
  EXPECT_EQ(gaps.Count, 1u);
  EXPECT_NEAR(counted, missing, 0.050);
}

// A suspended source delivers nothing: the time it stays suspended while capture runs is counted, within
// 100 ms of the sound missing from what capture delivered in the time it ran. The wall clock also holds
// the stream's start-up and what is still in flight at the stop, which a sanitizer build stretches to
// 60 ms; a suspension of 1.2 s is still told apart from none or two. (PipeWire's Pulse server
// takes a suspend of a sink that has a capture stream as a hint only: the sound goes on, and nothing
// may be counted.)
TEST(PulseCapture, ASuspendedSourceCountsItsTime) {
  TPulseServer server;
  server.Start();
  TCaptureLog log;
  TDirectSoundCapture capture;
  OpenSystemCapture(capture, log);
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  capture.Start();
  ASSERT_TRUE(log.WaitReports(1));
  ASSERT_EQ(TPulseServer::Run({"pactl", "suspend-sink", server.SinkName(), "1"}), 0);
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(TPulseServer::Run({"pactl", "suspend-sink", server.SinkName(), "0"}), 0);
  std::this_thread::sleep_for(500ms);
  const auto stopping = Clock::now();
  capture.Stop();
  capture.WaitForStopReport();
  const TCaptureGaps gaps = capture.Gaps();
  capture.ReleaseBuffer();
  const double ran = std::chrono::duration<double>(stopping - started).count();
  const double captured = static_cast<double>(log.ReportedBytes()) / BytesPerSecond;
  const double counted = static_cast<double>(gaps.MissingFrames) / 44100;
  std::printf("ran %.3f s, captured %.3f s, counted %.3f s missing in %u gaps\n", ran, captured, counted, gaps.Count);
  // A server may hand over, at the start, sound from a little before it (PipeWire: up to a quantum).
  const double missing = std::max(0.0, ran - captured);
  if (missing > 0.5) {
    EXPECT_NEAR(counted, missing, 0.100);
    EXPECT_EQ(gaps.Count, 1u);
  } else {
    // Short of the time by less than an absence: on a loaded machine a server (PipeWire, which does
    // not suspend here) may start or end the stream a couple of hundred milliseconds late, which
    // leaves no hole in the sound and must not be counted as one.
    EXPECT_EQ(gaps.Count, 0u);
    EXPECT_EQ(counted, 0.0);
  }
  if (server.Kind() == TPulseServer::TKind::PulseAudio) {
    EXPECT_EQ(gaps.Count, 1u) << "the suspension was not provoked";
  }
}

// A source that simply delivers nothing for a while, without a suspend (a pipe whose writer pauses, as
// a network or virtual source can): on PulseAudio the stream gets nothing for the pause, and its time
// is counted within 50 ms. PipeWire's pipe source keeps time instead: it plays silence for what it does
// not have and delivers late what it had queued, so nothing is missing and nothing may be counted.
TEST(PulseCapture, ASourceThatDeliversNothingCountsItsTime) {
  TPulseServer server;
  server.Start();
  const std::string fifo = server.Folder() + "/source.fifo";
  ASSERT_EQ(TPulseServer::Run({"pactl", "load-module", "module-pipe-source", "source_name=hibarune_pipe",
                               "file=" + fifo, "format=s16le", "rate=44100", "channels=2"}),
            0);
  ASSERT_EQ(TPulseServer::Run({"pactl", "set-default-source", "hibarune_pipe"}), 0);

  // The writer keeps the pipe open throughout and writes 20 ms of sound every 20 ms by the clock, with
  // one pause; pseudo-random sound has no silent frames of its own.
  using Clock = std::chrono::steady_clock;
  const auto sound = Pattern(12 * BytesPerSecond);
  std::atomic<bool> writing{true};
  std::atomic<bool> pause{false};
  std::promise<double> paused;
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) {
      paused.set_value(-1);
      return;
    }
    constexpr std::size_t Chunk = BytesPerSecond / 50;
    std::size_t at = 0;
    auto next = Clock::now();
    double pausedFor = 0;
    while (writing && at + Chunk <= sound.size()) {
      if (pause.exchange(false)) {
        const auto from = Clock::now();
        std::this_thread::sleep_for(1200ms);
        next = Clock::now();
        pausedFor = std::chrono::duration<double>(next - from).count();
      }
      if (write(fd, sound.data() + at, Chunk) != static_cast<ssize_t>(Chunk)) break;
      at += Chunk;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    close(fd);
    paused.set_value(pausedFor);
  });
  struct TJoin {
    std::atomic<bool>& writing;
    std::thread& writer;
    ~TJoin() {
      writing = false;
      writer.join();
    }
  } join{writing, writer};

  TCaptureLog log;
  TDirectSoundCapture capture;
  OpenSystemCapture(capture, log);
  std::this_thread::sleep_for(300ms);
  capture.Start();
  std::this_thread::sleep_for(1000ms);
  pause = true;
  std::this_thread::sleep_for(3000ms);
  capture.Stop();
  capture.WaitForStopReport();
  const TCaptureGaps gaps = capture.Gaps();
  capture.ReleaseBuffer();
  writing = false;
  const double pausedFor = paused.get_future().get();
  ASSERT_GT(pausedFor, 1.1) << "the writer could not pause";

  const auto joined = log.Bytes();
  std::size_t silentFrames = 0;
  for (std::size_t i = 0; i + 4 <= joined.size(); i += 4)
    silentFrames += std::all_of(joined.begin() + i, joined.begin() + i + 4, [](std::uint8_t b) { return b == 0; });
  const double silence = static_cast<double>(silentFrames) / 44100;
  const double counted = static_cast<double>(gaps.MissingFrames) / 44100;
  std::printf("paused %.3f s, filled with silence %.3f s, counted %.3f s missing in %u gaps\n", pausedFor, silence,
              counted, gaps.Count);
  if (server.Kind() == TPulseServer::TKind::PulseAudio) {
    EXPECT_EQ(silentFrames, 0u);
    EXPECT_EQ(gaps.Count, 1u) << "the pause did not leave the source silent";
    // The pause is timed on the writer's own clock, whose wake-ups a busy machine delays on both sides
    // of it (seen: 0.09 s); a gap counted twice or not at all is still far outside.
    EXPECT_NEAR(counted, pausedFor, 0.150);
  } else {
    EXPECT_GT(silence, 0.5) << "the pause did not reach the stream";
    EXPECT_EQ(gaps.Count, 0u);
  }
}

// Runs a shell command against the server from inside the driver's pa_stream_disconnect, with the
// driver's lock held: what the server tells the stream about the command is then on its way before the
// disconnect request, and reaches the library only after the buffer is gone. The driver reads the
// library through one table; the hook goes into it before any connection is made and out after the
// last is closed.
class TBeforeDisconnect {
 public:
  explicit TBeforeDisconnect(std::string command) : table_(const_cast<TPulseFunctions*>(LoadPulseFunctions())) {
    if (!table_) throw std::runtime_error(std::string("no client library: ") + PulseLoadFailure());
    command_ = std::move(command);
    ran_ = -1;
    real_ = table_->pa_stream_disconnect;
    table_->pa_stream_disconnect = &Disconnect;
  }
  ~TBeforeDisconnect() { table_->pa_stream_disconnect = real_; }
  TBeforeDisconnect(const TBeforeDisconnect&) = delete;
  TBeforeDisconnect& operator=(const TBeforeDisconnect&) = delete;

  // The command's exit status; -1 until a stream was disconnected.
  static int Ran() { return ran_; }

 private:
  static int Disconnect(pa_stream* stream) {
    ran_ = TPulseServer::Run({"sh", "-c", command_});
    return real_(stream);
  }

  TPulseFunctions* table_;
  static inline std::string command_;
  static inline int ran_ = -1;
  static inline decltype(TPulseFunctions::pa_stream_disconnect) real_ = nullptr;
};

struct TLateStreamEvent {
  const char* name;
  const char* command;  // run as the buffer's stream is disconnected
};

class PulseLateStreamEvent : public ::testing::TestWithParam<TLateStreamEvent> {};

// Releasing a buffer only asks the server to end its stream, and the library hands on the stream's
// events until the server's answer comes. A source suspended, or the stream moved to another source,
// right as the buffer is released must not reach the freed buffer (a sanitizer build stops at the use
// after free; others may run on through it or crash later).
TEST_P(PulseLateStreamEvent, DoesNotReachAReleasedBuffer) {
  TPulseServer server;
  // PipeWire's Pulse server takes a suspend as a hint only, and a move made there as the buffer goes
  // was not seen to reach it even with its callbacks left set: neither case could fail there.
  if (server.Kind() != TPulseServer::TKind::PulseAudio)
    GTEST_SKIP() << "these events reach a released buffer only on PulseAudio";
  server.Start();
  ASSERT_EQ(TPulseServer::Run({"pactl", "load-module", "module-null-sink", "sink_name=hibarune_other"}), 0);
  TCaptureLog log;
  TBeforeDisconnect hook(GetParam().command);
  TDirectSoundCapture capture;
  OpenSystemCapture(capture, log);
  capture.Start();
  ASSERT_TRUE(log.WaitReports(1));
  capture.Stop();
  capture.ReleaseBuffer();
  EXPECT_EQ(TBeforeDisconnect::Ran(), 0) << "the event was not provoked";
  // The driver thread's turn with the event, before the connection goes with Close.
  std::this_thread::sleep_for(300ms);
  capture.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Events, PulseLateStreamEvent,
    ::testing::Values(TLateStreamEvent{"Suspended", "pactl suspend-sink \"$(pactl get-default-sink)\" 1"},
                      TLateStreamEvent{"Moved",
                                       "pactl move-source-output \"$(pactl list short source-outputs | "
                                       "awk 'NR == 1 { print $1 }')\" hibarune_other.monitor"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hibarune::test
