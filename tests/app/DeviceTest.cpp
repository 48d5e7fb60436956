// SPDX-License-Identifier: GPL-3.0-or-later
// The capture device comes and goes under the window, on the virtual device: a loss during a
// recording finishes the file with everything captured and says so once, capture comes back by itself
// when the device returns (also when there was none at start-up), and a recording with missing sound
// says how much.
#include <gtest/gtest.h>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <filesystem>

#include "app/MainWindow.h"
#include "app/PaintBox.h"
#include "capture/DirectSound8Capture.h"
#include "capture/driver/CaptureInterface.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/MainTestAccess.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

class DeviceTest : public ::testing::Test {
 protected:
  // Four times real time: a segment every 100 ms.
  TSelectedVirtualDriver driver{PacedSine(4.0)};
  TDialogsRecorder dialogs;
  TTempDir dir;
  // Bytes a handler saw, outliving the window whose notification thread calls it.
  std::atomic<std::uint64_t> forwarded[2] = {0, 0};
  std::atomic<int> phase{0};

  bool CaptureRuns(TMain& main) { return main.LvUpdate->isActive(); }

  // While capture is away the record button rests and the status bar says that a device is awaited.
  void ExpectCaptureAway(TMain& main, bool away) {
    EXPECT_EQ(main.BeginRecording->isEnabled(), !away);
    if (away)
      EXPECT_EQ(main.StatusPanels[0]->text(), "録音デバイスを待っています...");
    else
      EXPECT_NE(main.StatusPanels[0]->text(), "録音デバイスを待っています...");
  }

  // Shows the window, and once capture runs takes the device away; the loss's box is taken off.
  void ShowThenLoseCapture(TMain& main) {
    main.show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return CaptureRuns(main); }, 5s));
    driver->Disconnect();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !dialogs.boxes.empty(); }, 5s));
    dialogs.boxes.clear();
  }

  // Records into `name` for `time`, then stops with the button; the file's decoded sound.
  TDecodedVorbis RecordFor(TMain& main, const char* name, std::chrono::milliseconds time) {
    main.OggFilePath->setText(dir.File(name));
    main.BeginRecording->click();
    EXPECT_TRUE(main.Recording);
    ProcessEventsFor(time);
    EXPECT_TRUE(ClickStop(main));
    const auto bytes = ReadFileBytes((dir.Path() / name).string());
    EXPECT_EQ(CheckOggStream(bytes), "");
    return DecodeVorbis(bytes);
  }
};

TEST_F(DeviceTest, ALossWhileRecordingFinishesTheFileTellsOnceAndCaptureComesBack) {
  TMain main(dialogs);
  main.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return CaptureRuns(main); }, 5s));
  // What reaches the encoder: during the click (the report of the stop that a recording begins with),
  // and after it, when Start has returned and only this run's sound is reported.
  main.Capture->SetOnCapture([&](TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
    if (main.Recording) forwarded[phase] += size;
    main.Session().CaptureData(sender, offset, size);
  });
  main.OggFilePath->setText(dir.File("lost.ogg"));
  main.BeginRecording->click();
  phase = 1;
  ProcessEventsFor(650ms);
  driver->Disconnect();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !dialogs.boxes.empty(); }, 5s));
  ProcessEventsFor(300ms);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_FALSE(main.Recording);
  ExpectCaptureAway(main, true);
  EXPECT_FALSE(main.EndRecording->isEnabled());
  EXPECT_FALSE(main.StateUpdateTimer->isActive());
  EXPECT_FALSE(CaptureRuns(main));
  EXPECT_EQ(ShownLitHeight(main.LvMeterL), 0);
  EXPECT_EQ(ShownLitHeight(main.LvMeterR), 0);
  // Every frame captured since the recording's start reached the encoder, the partial last segment
  // too, and the file holds all that reached it.
  TCaptureCounters counters;
  ASSERT_EQ(driver->LastBuffer()->GetCounters(&counters), DS_OK);
  EXPECT_EQ(forwarded[1], counters.CapturedBytes);
  EXPECT_GT(counters.CapturedBytes, 4u * 70560);
  const auto bytes = ReadFileBytes((dir.Path() / "lost.ogg").string());
  ASSERT_EQ(CheckOggStream(bytes), "");
  const std::uint64_t frames = DecodeVorbis(bytes).Frames();
  EXPECT_EQ(frames, (forwarded[0] + forwarded[1]) / 4);
  // The box says what happened to the take, with the length the file holds, and what comes next.
  EXPECT_EQ(dialogs.boxes[0].text,
            "位置の取得に失敗しました。\nthe virtual device was disconnected\n"
            "録音はこの時点で終了しました。それまでの " +
                FormatFixed(static_cast<long double>(frames) / 44100.0L, 1) +
                " 秒はファイルに保存されています。\n"
                "録音デバイスが使えるようになると、自動的に録音できるようになります。");

  // Back without a restart: the meters move again and a new recording holds sound.
  driver->Reconnect();
  ASSERT_TRUE(ProcessEventsUntil([&] { return CaptureRuns(main); }, 5s)) << "capture did not come back";
  ExpectCaptureAway(main, false);
  ASSERT_TRUE(ProcessEventsUntil([&] { return ShownLitHeight(main.LvMeterL) > 0; }, 5s));
  const TDecodedVorbis after = RecordFor(main, "after.ogg", 500ms);
  EXPECT_GT(after.Frames(), 17640u);
  EXPECT_NEAR(ChannelFrequency(after.samples, 0, 2, after.rate), SineLeftFrequency, 5.0);
  EXPECT_EQ(dialogs.boxes.size(), 1u);
}

// Out of sight the meters do not tick; a device lost then still ends the take at once, not when the
// window is seen again.
TEST_F(DeviceTest, ALossWhileMinimisedEndsTheTakeWithoutWaitingForTheWindow) {
  TMain main(dialogs);
  main.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return CaptureRuns(main); }, 5s));
  main.OggFilePath->setText(dir.File("minimised.ogg"));
  main.BeginRecording->click();
  ASSERT_TRUE(main.Recording);
  main.showMinimized();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !CaptureRuns(main); }, 2s));
  ProcessEventsFor(500ms);
  driver->Disconnect();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !dialogs.boxes.empty(); }, 2s));
  EXPECT_FALSE(main.Recording);
  EXPECT_TRUE(dialogs.boxes[0].text.startsWith("位置の取得に失敗しました。"));
  EXPECT_EQ(CheckOggStream(ReadFileBytes((dir.Path() / "minimised.ogg").string())), "");
}

TEST_F(DeviceTest, NoDeviceAtStartUpOneBoxThenCaptureStartsWhenOneAppears) {
  driver->Disconnect();
  TMain main(dialogs);
  main.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !dialogs.boxes.empty(); }, 5s));
  ProcessEventsFor(300ms);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text,
            "IDirectSoundCapture8 の取得に失敗しました。\nthe virtual device was disconnected\n"
            "録音デバイスが使えるようになると、自動的に録音できるようになります。");
  EXPECT_FALSE(CaptureRuns(main));
  ExpectCaptureAway(main, true);
  driver->Reconnect();
  ASSERT_TRUE(ProcessEventsUntil([&] { return CaptureRuns(main); }, 5s)) << "capture did not start";
  ExpectCaptureAway(main, false);
  const TDecodedVorbis recorded = RecordFor(main, "late.ogg", 500ms);
  EXPECT_GT(recorded.Frames(), 17640u);
  EXPECT_EQ(dialogs.boxes.size(), 1u);
}

// A server that announces its source well before it takes streams for it (a busy machine): capture
// keeps trying, a second apart once the quick tries are spent, and comes back by itself.
TEST_F(DeviceTest, ADeviceAnnouncedBeforeItOpensIsTakenUpWhenItDoes) {
  TMain main(dialogs);
  ASSERT_NO_FATAL_FAILURE(ShowThenLoseCapture(main));
  const int before = driver->Calls(TVirtualOp::CreateDevice);
  driver->Fail(TVirtualOp::CreateDevice, DSERR_NODRIVER, 12);
  driver->Reconnect();
  ASSERT_TRUE(ProcessEventsUntil([&] { return CaptureRuns(main); }, 10s)) << "capture stayed away";
  EXPECT_EQ(driver->Calls(TVirtualOp::CreateDevice) - before, 13);
  ExpectCaptureAway(main, false);
  EXPECT_TRUE(dialogs.boxes.empty());
}

struct TAwayClickCase {
  const char* name;
  bool deviceBack;  // the device returned just before the click, before the window heard of it
};

class AwayClickTest : public DeviceTest, public ::testing::WithParamInterface<TAwayClickCase> {};

TEST_P(AwayClickTest, AClickThatGetsThroughRecordsOnAReturningDeviceOrSaysThereIsNone) {
  TMain main(dialogs);
  ASSERT_NO_FATAL_FAILURE(ShowThenLoseCapture(main));
  ExpectCaptureAway(main, true);
  if (GetParam().deviceBack) driver->Reconnect();
  // The button rests, but a key press queued before it went grey, or a race, still reaches it.
  main.OggFilePath->setText(dir.File("away.ogg"));
  main.BeginRecording->setEnabled(true);
  main.BeginRecording->click();
  if (GetParam().deviceBack) {
    EXPECT_TRUE(main.Recording);
    EXPECT_TRUE(dialogs.boxes.empty());
    ProcessEventsFor(500ms);
    EXPECT_TRUE(ClickStop(main));
    const auto bytes = ReadFileBytes((dir.Path() / "away.ogg").string());
    ASSERT_EQ(CheckOggStream(bytes), "");
    EXPECT_GT(DecodeVorbis(bytes).Frames(), 17640u);
    ExpectCaptureAway(main, false);
  } else {
    EXPECT_FALSE(main.Recording);
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text,
              "バッファが作成されていません。\n"
              "録音デバイスがまだありません。デバイスが使えるようになると、すぐに録音できます。\n"
              "the virtual device was disconnected");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "away.ogg"));
    // The device that comes later is still taken up by itself.
    driver->Reconnect();
    ASSERT_TRUE(ProcessEventsUntil([&] { return CaptureRuns(main); }, 5s));
    ExpectCaptureAway(main, false);
  }
  EXPECT_EQ(dialogs.boxes.size(), GetParam().deviceBack ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Clicks, AwayClickTest,
                         ::testing::Values(TAwayClickCase{"DeviceBack", true}, TAwayClickCase{"StillAway", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TGapCase {
  const char* name;
  std::vector<std::uint64_t> missing;  // frames of each stretch the device could not deliver
  const char* text;                    // nullptr: no box
};

class GapReportTest : public DeviceTest, public ::testing::WithParamInterface<TGapCase> {};

TEST_P(GapReportTest, OneBoxSaysHowMuchIsMissingAndHowOften) {
  TMain main(dialogs);
  main.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return CaptureRuns(main); }, 5s));
  main.OggFilePath->setText(dir.File("gaps.ogg"));
  main.BeginRecording->click();
  ProcessEventsFor(200ms);
  for (std::uint64_t frames : GetParam().missing) driver->LastBuffer()->ReportMissing(frames);
  ProcessEventsFor(200ms);
  EXPECT_TRUE(ClickStop(main));
  ProcessEventsFor(100ms);
  if (!GetParam().text) {
    EXPECT_TRUE(dialogs.boxes.empty());
    return;
  }
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "Hibarune");
  EXPECT_EQ(dialogs.boxes[0].text, QString::fromUtf8(GetParam().text));
  // The next recording starts counting afresh.
  dialogs.boxes.clear();
  RecordFor(main, "next.ogg", 300ms);
  EXPECT_TRUE(dialogs.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, GapReportTest,
    ::testing::Values(TGapCase{"None", {}, nullptr},
                      TGapCase{"One", {22050}, "録音中に音声が 1 回途切れました。欠けた音声は合わせて 0.500 秒です。"},
                      TGapCase{"Several",
                               {44100, 441, 132300},
                               "録音中に音声が 3 回途切れました。欠けた音声は合わせて 4.010 秒です。"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hibarune::test
