// SPDX-License-Identifier: GPL-3.0-or-later
// The first idle moment: capture starts, or the window says once why it cannot, and stays usable.
#include <gtest/gtest.h>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include "app/MainWindow.h"
#include "app/PaintBox.h"
#include "capture/driver/CaptureInterface.h"
#include "tests/app/AppTestSupport.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

struct TNoCaptureCase {
  const char* name;
  TVirtualOp failing;
  const char* message;
};

class NoCaptureTest : public ::testing::TestWithParam<TNoCaptureCase> {
 protected:
  TSelectedVirtualDriver driver{PacedSine()};
  TDialogsRecorder dialogs;
  TTempDir dir;
};

TEST_P(NoCaptureTest, OneBoxTheMetersStayDarkAndTheWindowStaysUsable) {
  driver->Fail(GetParam().failing);
  TMain main(dialogs);
  main.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !dialogs.boxes.empty(); }, 5s));
  ProcessEventsFor(300ms);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "Hibarune");
  EXPECT_EQ(dialogs.boxes[0].text, QString::fromUtf8(GetParam().message) +
                                       "\n録音デバイスが使えるようになると、自動的に録音できるようになります。");
  EXPECT_TRUE(dialogs.boxes[0].ownerVisible) << "the window is shown before capture starts";
  EXPECT_FALSE(main.LvUpdate->isActive());
  EXPECT_EQ(main.LevelL, 0.0f);
  EXPECT_EQ(main.LevelR, 0.0f);
  EXPECT_EQ(ShownLitHeight(main.LvMeterL), 0);
  EXPECT_EQ(ShownLitHeight(main.LvMeterR), 0);
  // The start-up hint is gone once the loop is idle again (the pointer is over no slider); what
  // stays says that a device is awaited.
  EXPECT_EQ(main.StatusPanels[0]->text(), "録音デバイスを待っています...");

  // Still usable: the slider works; the record button rests, and a click that still reaches it is
  // refused with a box, leaving no file.
  main.EncodingQuality->setValue(250);
  EXPECT_EQ(main.EncodingQualityValue->text(), "0.250");
  main.OggFilePath->setText(dir.File("never.ogg"));
  EXPECT_FALSE(main.BeginRecording->isEnabled());
  main.BeginRecording->setEnabled(true);
  main.BeginRecording->click();
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_TRUE(dialogs.boxes[1].text.startsWith(
      "バッファが作成されていません。\n"
      "録音デバイスがまだありません。デバイスが使えるようになると、すぐに録音できます。"));
  EXPECT_FALSE(main.Recording);
  EXPECT_FALSE(main.EndRecording->isEnabled());
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "never.ogg"));
}

INSTANTIATE_TEST_SUITE_P(Steps, NoCaptureTest,
                         ::testing::Values(TNoCaptureCase{"NoDevice", TVirtualOp::CreateDevice,
                                                          "IDirectSoundCapture8 の取得に失敗しました。"},
                                           TNoCaptureCase{"NoBuffer", TVirtualOp::CreateBuffer,
                                                          "44100Hz 16Bit 2ch でのバッファの作成に失敗しました。"},
                                           TNoCaptureCase{"NoStart", TVirtualOp::Start, "再生に失敗しました。"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lets the test look at the window at the moment the device is being opened.
class TWatchingDriver : public ICaptureDriver {
 public:
  explicit TWatchingDriver(std::function<void()> onCreate) : onCreate_(std::move(onCreate)) {}
  HRESULT CreateDevice(const GUID* device, IDirectSoundCapture8** out) override {
    onCreate_();
    return inner_.CreateDevice(device, out);
  }

 private:
  std::function<void()> onCreate_;
  TVirtualCaptureDriver inner_{PacedSine()};
};

TEST(StartupTest, TheStartupHintIsShownWhileTheDeviceOpensAndGoesAtTheNextIdleMoment) {
  TDialogsRecorder dialogs;
  QString hintWhileOpening;
  bool shownWhileOpening = false;
  int opens = 0;
  TMain* window = nullptr;
  SelectCaptureDriver(std::make_shared<TWatchingDriver>([&] {
    ++opens;
    hintWhileOpening = window->StatusPanels[0]->text();
    shownWhileOpening = window->isVisible();
  }));
  {
    TMain main(dialogs);
    window = &main;
    EXPECT_FALSE(main.LvUpdate->isActive()) << "capture waits for the first idle moment";
    main.show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return main.LvUpdate->isActive() || !dialogs.boxes.empty(); }, 5s));
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_EQ(hintWhileOpening, "DirectSound の初期化中...");
    EXPECT_TRUE(shownWhileOpening);
    EXPECT_TRUE(ProcessEventsUntil([&] { return main.StatusPanels[0]->text().isEmpty(); }, 1s));
    // Showing again (after a minimise, say) does not open the device a second time.
    main.hide();
    main.show();
    ProcessEventsFor(100ms);
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_EQ(opens, 1);
  }
  SelectCaptureDriver(nullptr);
}

TEST(StartupTest, TheMetersMoveBeforeAnyRecording) {
  TSelectedVirtualDriver driver{PacedSine()};
  TDialogsRecorder dialogs;
  TMain main(dialogs);
  main.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return main.LevelL > 0.3f; }, 3s));
  EXPECT_GT(ShownLitHeight(main.LvMeterL), 39);
  EXPECT_GT(main.LevelR, 0.1f);
  EXPECT_TRUE(dialogs.boxes.empty());
}

}  // namespace
}  // namespace hibarune::test
