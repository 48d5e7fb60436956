// SPDX-License-Identifier: GPL-3.0-or-later
// The program's run from window creation to its destruction: refusal without the codec libraries,
// and the ways a run can end during a recording.
#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <csignal>

#include "app/MainWindow.h"
#include "app/Program.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

// Counts the times the main window is put on screen.
struct TShowWatcher : QObject {
  int shows = 0;
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The filter sits on the application, so it sees the events of every widget in the main
    // thread; the name check keeps the shows of child widgets and boxes out of the count.
    // Returning false lets each event go on to its receiver.
    if (event->type() == QEvent::Show && watched->objectName() == "Main") ++shows;
    return false;
  }
};

// Looks the window up afresh on each call, because RunApplication creates and destroys it itself.
// Null means it does not exist yet or is already gone.
TMain* FindMainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* main = qobject_cast<TMain*>(w)) return main;
  return nullptr;
}

TEST(ProgramTest, WithoutTheCodecLibrariesOneBoxExplainsAndTheWindowIsNeverShown) {
  TTempDir emptyLibraryFolder;
  // The function table is shared by the whole process, so the loaded one has to go before the
  // search in the empty folder can leave VorbisFunctions null.
  FinalizeCodecModule();
  InitializeCodecModule(emptyLibraryFolder.Path().string());
  ASSERT_EQ(VorbisFunctions, nullptr);

  TSelectedVirtualDriver driver{PacedSine()};
  TDialogsRecorder dialogs;
  TShowWatcher watcher;
  qApp->installEventFilter(&watcher);
  // Only a safety net: the run is expected to end on its own at once.
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, qApp, &QCoreApplication::quit);
  safety.start(20s);
  QElapsedTimer elapsed;
  elapsed.start();
  const int exitCode = RunApplication(dialogs);
  const qint64 runTime = elapsed.elapsed();
  safety.stop();
  qApp->removeEventFilter(&watcher);
  // Loads the real libraries again before the run's results are checked, so a failed assertion
  // below cannot leave later tests without a codec.
  FinalizeCodecModule();
  InitializeCodecModule();
  ASSERT_NE(VorbisFunctions, nullptr);

  EXPECT_EQ(exitCode, 0);
  // The exit code cannot tell the two endings apart, since a quit by the safety timer also gives
  // 0; only the time can, as that timer fires at 20 s.
  EXPECT_LT(runTime, 10000) << "the event loop should end at the queued quit";
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "");
  EXPECT_EQ(dialogs.boxes[0].text,
            "処理に必要な DLL（libogg.so.0, libvorbis.so.0, libvorbisenc.so.2）が見つかりません。\n" +
                QString::fromStdString(emptyLibraryFolder.Path().string()) +
                "/libogg.so.0: not found\n\n"
                "アプリケーションを終了します。");
  EXPECT_EQ(watcher.shows, 0);
  EXPECT_EQ(driver->Calls(TVirtualOp::CreateDevice), 0);
}

enum class TEnding { CloseWindow, Terminate, Interrupt };

struct TEndingCase {
  const char* name;
  TEnding ending;
};

class ProgramEndingTest : public ::testing::TestWithParam<TEndingCase> {};

// The whole run: the window starts capture, the user records, and the run ends in the middle.
TEST_P(ProgramEndingTest, ARecordingRunningAtTheEndIsFinishedIntoACompleteFile) {
  TSelectedVirtualDriver driver{PacedSine()};
  TDialogsRecorder dialogs;
  TTempDir dir;
  const QString path = dir.File("ended.ogg");
  bool started = false;
  bool ended = false;

  QTimer driverOfTheUser;
  QElapsedTimer sinceStart;
  // RunApplication blocks until the run is over, so the user's actions come from this timer inside
  // its event loop. Each tick does at most one step: wait for capture, start recording, then end
  // the run.
  QObject::connect(&driverOfTheUser, &QTimer::timeout, [&] {
    TMain* main = FindMainWindow();
    if (main == nullptr) return;
    if (!started) {
      if (!main->LvUpdate->isActive()) return;
      main->OggFilePath->setText(path);
      main->BeginRecording->click();
      // If the click did not start a recording, this stays false and the next tick tries again.
      started = main->Recording;
      sinceStart.start();
      return;
    }
    // The file must hold 2 × 17640 = 35280 frames, 0.8 s at 44100 Hz; 1300 ms leaves room for
    // capture arriving in whole segments.
    if (ended || sinceStart.elapsed() < 1300) return;
    // Set before the ending is triggered, so that ticks arriving while the run winds down do not
    // trigger it twice.
    ended = true;
    switch (GetParam().ending) {
      case TEnding::CloseWindow: main->close(); break;
      case TEnding::Terminate: std::raise(SIGTERM); break;
      case TEnding::Interrupt: std::raise(SIGINT); break;
    }
  });
  driverOfTheUser.start(20);
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, qApp, &QCoreApplication::quit);
  safety.start(20s);

  EXPECT_EQ(RunApplication(dialogs), 0);
  driverOfTheUser.stop();
  safety.stop();
  EXPECT_TRUE(started);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(dialogs.boxes.empty());
  // The window is destroyed by the time RunApplication returns, so the file read below is in its
  // final state.
  EXPECT_EQ(FindMainWindow(), nullptr);

  const std::vector<std::uint8_t> bytes = ReadFileBytes(path.toStdString());
  EXPECT_EQ(CheckOggStream(bytes), "");
  const TDecodedVorbis sound = DecodeVorbis(bytes);
  EXPECT_EQ(sound.error, "");
  EXPECT_GE(sound.Frames(), 2u * 17640u);
}

INSTANTIATE_TEST_SUITE_P(Endings, ProgramEndingTest,
                         ::testing::Values(TEndingCase{"CloseWindow", TEnding::CloseWindow},
                                           TEndingCase{"Sigterm", TEnding::Terminate},
                                           TEndingCase{"Sigint", TEnding::Interrupt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hibarune::test
