// SPDX-License-Identifier: GPL-3.0-or-later
// A recorder in a process of its own, for the tests that need a second process: the program's run
// (RunApplication, with its signal handling) on Qt's offscreen platform and the paced virtual capture
// device at real time, with a stand-in user who presses record as soon as capture runs.
//
//   hibarune_system_recorder OUTPUT.ogg
//
// Once the recording runs it prints "recording <ns>" on stdout, <ns> being CLOCK_MONOTONIC in
// nanoseconds right after the record press returned, and then every 10 ms "produced <bytes> <ns>":
// the bytes of sound the device has produced since the press. A device starved of the CPU on a busy
// machine pauses its clock, so this, not the wall clock, tells a parent how much sound existed
// before it ended the process. Every error box is printed on stderr as "box: <text>". It
// records until it is killed, or until SIGTERM or SIGINT end it the way the program ends; it then
// prints "ended" and exits with the loop's exit code.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "app/MainWindow.h"
#include "app/Program.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "platform/Fpu.h"
#include "tests/app/AppTestSupport.h"

namespace {

long long MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

hibarune::TMain* FindMainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* main = qobject_cast<hibarune::TMain*>(w)) return main;
  return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.ogg\n", argv[0]);
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  hibarune::InitializeCodecModule();
  hibarune::LoadDefaultFpuControl();
  int exitCode = 0;
  {
    QApplication application(argc, argv);
    const QString path = QString::fromLocal8Bit(argv[1]);
    hibarune::test::TSelectedVirtualDriver driver{hibarune::test::PacedSine()};
    hibarune::test::TDialogsRecorder dialogs;
    dialogs.whileBoxShown = [&dialogs] {
      std::fprintf(stderr, "box: %s\n", dialogs.boxes.back().text.toUtf8().constData());
    };

    bool pressed = false;
    bool recording = false;
    std::uint64_t producedAtPress = 0;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
      hibarune::TMain* main = FindMainWindow();
      if (recording) {
        const std::uint64_t produced = driver->LastBuffer()->Produced() - producedAtPress;
        std::printf("produced %llu %lld\n", static_cast<unsigned long long>(produced), MonotonicNanoseconds());
        std::fflush(stdout);
        return;
      }
      if (pressed || main == nullptr || !main->LvUpdate->isActive()) return;
      pressed = true;
      main->OggFilePath->setText(path);
      main->BeginRecording->click();
      const long long started = MonotonicNanoseconds();
      if (main->Recording) {
        recording = true;
        producedAtPress = driver->LastBuffer()->Produced();
        std::printf("recording %lld\n", started);
        std::fflush(stdout);
      }
    });
    user.start(5);
    exitCode = hibarune::RunApplication(dialogs);
  }
  hibarune::FinalizeCodecModule();
  std::printf("ended\n");
  std::fflush(stdout);
  return exitCode;
}
