// SPDX-License-Identifier: GPL-3.0-or-later
// A take without a window: the session on the virtual capture device, a real file and the real codec,
// with a stand-in window that keeps what it was asked to show.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/FailureText.h"
#include "app/SoundFormat.h"
#include "app/TakeSession.h"
#include "app/TakeWindow.h"
#include "app/WindowTexts.h"
#include "capture/DirectSound8Capture.h"
#include "capture/driver/virtual/VirtualCapture.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "encoder/OggVorbisEncoder.h"
#include "platform/Event.h"
#include "platform/Exception.h"
#include "platform/Fpu.h"
#include "platform/Stream.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {
// While set, every fdatasync fails with this errno, as on a disk that cannot write back.
std::atomic<int> refusedFlushes{0};
}  // namespace
}  // namespace hibarune::test

// This binary's own fdatasync, which the code under test calls in place of the C library's.
extern "C" int fdatasync(int fd) {
  if (const int error = hibarune::test::refusedFlushes.load()) {
    errno = error;
    return -1;
  }
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  return next(fd);
}

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

// A fifth of the ring: one report of the capture object.
constexpr std::uint32_t SegmentBytes = 70560;

// The codec loaded as the program loads it, and the takes' records kept out of the user's state.
class TSessionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    stateFolder_ = std::filesystem::temp_directory_path() / ("hibarune-session-" + std::to_string(::getpid()));
    std::filesystem::create_directories(stateFolder_);
    ::setenv("XDG_STATE_HOME", stateFolder_.c_str(), 1);
    InitializeCodecModule();
    LoadDefaultFpuControl();
  }
  void TearDown() override {
    FinalizeCodecModule();
    std::filesystem::remove_all(stateFolder_);
  }

 private:
  std::filesystem::path stateFolder_;
};
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new TSessionEnvironment);

// Stands for the window: keeps what it is told and answers its boxes and its dialog as the test says.
class TToldWindow : public ITakeWindow {
 public:
  struct TTold {
    TBox kind;
    std::string text;
  };
  std::vector<TTold> told;  // TellUser, and ErrorBox as an error
  std::vector<std::string> retries;
  bool retryAnswer = false;
  std::vector<std::string> savesAsked;
  std::optional<std::string> saveAnswer;
  std::vector<bool> controls;  // every SetRecordingControls, in order
  bool finishingShown = false;
  bool writeTicks = false;
  std::int64_t size = -1;
  std::string savedAt;

  void TellUser(TBox kind, const std::string& text) noexcept override { told.push_back({kind, text}); }
  void ErrorBox(const std::string& text) override { told.push_back({TBox::Error, text}); }
  bool RetryBox(const std::string& text) override {
    retries.push_back(text);
    return retryAnswer;
  }
  std::optional<std::string> AskWhereToSave(const std::string& lostName) override {
    savesAsked.push_back(lostName);
    return saveAnswer;
  }
  void SetRecordingControls(bool recording) override {
    controls.push_back(recording);
    finishingShown = false;
  }
  void ShowFinishing() override { finishingShown = true; }
  void RefreshHint() override {}
  void ShowSavedAt(const std::string& fileName) override { savedAt = fileName; }
  void ShowFileSize(std::int64_t bytes) override { size = bytes; }
  void SetWriteTicks(bool running) override { writeTicks = running; }
  void WakeMeters() override {}
  bool StopMeters() override { return false; }
  bool MetersHidden() const override { return false; }
  void CaptureLost(std::exception_ptr) override { ADD_FAILURE() << "no device is lost in these tests"; }
  std::string FixedText(long double value, int decimals) override {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << static_cast<double>(value);
    return text.str();
  }
};

class TakeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVirtualCaptureConfig config;
    config.Mode = TVirtualCaptureConfig::TMode::Stepped;
    driver = std::make_shared<TVirtualCaptureDriver>(config);
    SelectCaptureDriver(driver);
    session.Create();
    session.Capture->Open();
    session.Capture->CreateBuffer(RecordingFormat.SampleRate, RecordingFormat.BitsPerSample, RecordingFormat.Channels,
                                  RingMilliseconds, RingSegments);
    session.Capture->Start();
    folder = std::filesystem::temp_directory_path() / ("hibarune-take-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    session.WaitForTakeFinished();
    session.Capture->Stop();
    session.Capture.reset();
    SelectCaptureDriver(nullptr);
    std::filesystem::remove_all(folder);
  }

  std::string File(const char* name) const { return (folder / name).string(); }

  // Sound that the device captures and hands over, segment by segment, as the write tick goes on.
  void Capture(int segments) {
    for (int i = 0; i < segments; ++i) {
      driver->LastBuffer()->Advance(SegmentBytes);
      session.WriteTick();
    }
  }

  // The finishing thread's end, as the window's watch would see it.
  bool WaitForFinish() {
    if (!WaitForSingle(session.FinishEnded(), 10000)) return false;
    session.PollFinished();
    return !session.Finishing();
  }

  std::shared_ptr<TVirtualCaptureDriver> driver;
  TToldWindow window;
  TTakeSession session{window};
  std::filesystem::path folder;
};

std::string ToldTexts(const TToldWindow& window) {
  std::string texts;
  for (const auto& told : window.told) texts += "[" + told.text + "] ";
  return texts;
}

TEST_F(TakeSessionTest, AStopFinishesTheFileBesideTheWindowAndThenGivesTheControlsBack) {
  const std::string path = File("take.ogg");
  session.Begin(path, 0.5f);
  EXPECT_TRUE(session.Recording);
  EXPECT_EQ(window.controls, std::vector<bool>{true});
  EXPECT_TRUE(window.writeTicks);
  Capture(3);
  EXPECT_GT(window.size, 0);

  session.End();
  EXPECT_FALSE(session.Recording);
  EXPECT_FALSE(window.writeTicks);
  // The stop is not done until the finishing thread is: the file stays open, the controls grey.
  EXPECT_TRUE(session.Finishing() || window.finishingShown);
  session.End();  // a second stop meanwhile has nothing left to stop
  ASSERT_TRUE(WaitForFinish());
  EXPECT_EQ(window.controls, (std::vector<bool>{true, false}));
  EXPECT_EQ(session.OutputFile, nullptr);
  EXPECT_TRUE(window.told.empty()) << ToldTexts(window);
  // Everything captured between the start and the stop, and nothing else.
  constexpr std::uint64_t frames = 3 * SegmentBytes / 4;
  EXPECT_EQ(CheckOggStream(ReadFileBytes(path), frames), "");
  EXPECT_EQ(OgginfoComplaints(path), "");
  // Capture goes on for the meters.
  EXPECT_TRUE(driver->LastBuffer()->Capturing());
}

// ---- A stop whose last steps fail ----

struct TFailedFinishCase {
  const char* name;
  bool fullDisk;     // the last pages find no room (else the disk refuses to flush)
  const char* told;  // what the box says first
  bool retryAsked;
};

class FailedFinish : public TakeSessionTest, public ::testing::WithParamInterface<TFailedFinishCase> {};

TEST_P(FailedFinish, ClosesTheFileEndsTheTakeAndSaysWhy) {
  const TFailedFinishCase& c = GetParam();
  const std::string path = File("failed.ogg");
  session.Begin(path, 0.5f);
  Capture(4);
  TFileSizeLimit limit;
  if (c.fullDisk)
    limit.Lower(static_cast<rlim_t>(FileSize(path)));
  else
    refusedFlushes = EIO;
  session.End();
  const bool finished = WaitForFinish();
  refusedFlushes = 0;
  limit.Restore();
  ASSERT_TRUE(finished);

  EXPECT_EQ(session.OutputFile, nullptr);
  EXPECT_FALSE(session.Recording);
  EXPECT_FALSE(session.Encoder->Encoding());
  EXPECT_EQ(window.controls, (std::vector<bool>{true, false}));
  ASSERT_EQ(window.retries.size(), c.retryAsked ? 1u : 0u);
  if (c.retryAsked) {
    EXPECT_EQ(window.retries[0].rfind(c.told, 0), 0u) << window.retries[0];
    EXPECT_NE(window.retries[0].find(LastPagesRetryText), std::string::npos);
    EXPECT_TRUE(window.told.empty()) << ToldTexts(window);
  } else {
    ASSERT_EQ(window.told.size(), 1u) << ToldTexts(window);
    EXPECT_EQ(window.told[0].kind, ITakeWindow::TBox::Error);
    EXPECT_EQ(window.told[0].text, std::string(c.told) + "\nファイル " + path + ": " + std::strerror(EIO));
  }
  // Pages given up: the stream still ends where the disk's room did.
  EXPECT_EQ(CheckOggStream(ReadFileBytes(path)), "");

  // Nothing of it reaches the next take.
  window.told.clear();
  session.Begin(File("next.ogg"), 0.5f);
  Capture(1);
  session.End();
  ASSERT_TRUE(WaitForFinish());
  EXPECT_TRUE(window.told.empty()) << ToldTexts(window);
  EXPECT_EQ(CheckOggStream(ReadFileBytes(File("next.ogg")), SegmentBytes / 4), "");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedFinish,
    ::testing::Values(TFailedFinishCase{"LastPagesFindNoRoom", true, "ストリームへの書き込みエラー\n", true},
                      TFailedFinishCase{"TheDiskRefusesTheFlush", false, "ストリームへの書き込みエラー", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The file leaves its name during a take ----

struct TFileGoneCase {
  const char* name;
  bool deleted;  // else moved within its folder
};

class FileGone : public TakeSessionTest, public ::testing::WithParamInterface<TFileGoneCase> {};

TEST_P(FileGone, IsToldOnceAndTheTakeIsKeptAtTheStop) {
  const TFileGoneCase& c = GetParam();
  const std::string path = File("gone.ogg");
  const std::string moved = File("moved.ogg");
  const std::string copy = File("copy.ogg");
  session.Begin(path, 0.5f);
  Capture(1);
  if (c.deleted)
    std::filesystem::remove(path);
  else
    std::filesystem::rename(path, moved);
  Capture(3);
  ASSERT_EQ(window.told.size(), 1u) << ToldTexts(window);
  if (c.deleted) {
    EXPECT_EQ(window.told[0].kind, ITakeWindow::TBox::Error);
    EXPECT_EQ(window.told[0].text, Filled(FileGoneText, {path}));
  } else {
    EXPECT_EQ(window.told[0].kind, ITakeWindow::TBox::News);
    EXPECT_EQ(window.told[0].text, Filled(FileMovedToText, {path, moved}));
  }

  window.saveAnswer = copy;
  session.End();
  ASSERT_TRUE(WaitForFinish());
  EXPECT_EQ(window.told.size(), 1u) << ToldTexts(window);
  constexpr std::uint64_t frames = 4 * SegmentBytes / 4;
  if (c.deleted) {
    // The open file still held the take: the user chose where it goes.
    EXPECT_EQ(window.savesAsked, std::vector<std::string>{std::filesystem::absolute(path).string()});
    EXPECT_EQ(CheckOggStream(ReadFileBytes(copy), frames), "");
  } else {
    EXPECT_TRUE(window.savesAsked.empty());
    EXPECT_EQ(window.savedAt, moved);
    EXPECT_EQ(CheckOggStream(ReadFileBytes(moved), frames), "");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Ways, FileGone,
                         ::testing::Values(TFileGoneCase{"Moved", false}, TFileGoneCase{"Deleted", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A start that fails half-way ----

struct TBeginFailureCase {
  const char* name;
  std::optional<TVirtualOp> failing;  // fails once
  bool unreachablePath;
};

class BeginFailure : public TakeSessionTest, public ::testing::WithParamInterface<TBeginFailureCase> {};

TEST_P(BeginFailure, LeavesNothingBehindAndAnEarlierFileAsItWas) {
  const TBeginFailureCase& c = GetParam();
  const std::string path = c.unreachablePath ? File("missing/folder.ogg") : File("earlier.ogg");
  if (!c.unreachablePath) std::ofstream(path, std::ios::binary) << "an earlier recording";
  const std::vector<std::uint8_t> before = ReadFileBytes(path);
  if (c.failing) driver->Fail(*c.failing, DSERR_GENERIC, 1);

  EXPECT_THROW(session.Begin(path, 0.5f), Exception);
  EXPECT_FALSE(session.Recording);
  EXPECT_EQ(session.OutputFile, nullptr);
  EXPECT_FALSE(session.Encoder->Encoding());
  EXPECT_FALSE(window.writeTicks);
  EXPECT_TRUE(window.controls.empty());
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()),
            c.unreachablePath ? 0 : 1)
      << "nothing made beside the file stays";
  // Capture runs again for the meters, and the next start works with nothing of the failed one.
  EXPECT_TRUE(driver->LastBuffer()->Capturing());
  session.Begin(File("retry.ogg"), 0.5f);
  Capture(2);
  session.End();
  ASSERT_TRUE(WaitForFinish());
  EXPECT_TRUE(window.told.empty()) << ToldTexts(window);
  EXPECT_EQ(CheckOggStream(ReadFileBytes(File("retry.ogg")), 2 * SegmentBytes / 4), "");
}

INSTANTIATE_TEST_SUITE_P(Steps, BeginFailure,
                         ::testing::Values(TBeginFailureCase{"FileCannotBeCreated", std::nullopt, true},
                                           TBeginFailureCase{"StopFails", TVirtualOp::Stop, false},
                                           TBeginFailureCase{"RestartFails", TVirtualOp::Start, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hibarune::test
