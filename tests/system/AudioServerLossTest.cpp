// SPDX-License-Identifier: GPL-3.0-or-later
// The sound server dies in the middle of a recording: the window on the real PulseAudio driver,
// recording a sine that a player sends through a private server's null sink, and the server killed
// with SIGKILL. The window must stay responsive, tell the user once, and finish the recording by
// itself: a complete file holding the sound up to the loss, the window back to not recording.
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "app/MainWindow.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/OggCheck.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestFiles.h"
#include "tests/system/ChildProcess.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

TEST(AudioServerLossTest, TheWindowStaysResponsiveTellsTheUserAndStopGivesTheSoundUpToTheLoss) {
  TPulseServer server;
  server.Start();
  TTempDir dir;
  const std::string raw = (dir.Path() / "sine.raw").string();
  {
    std::vector<std::uint8_t> sound(20 * 44100 * 4);
    SineGenerator(0, sound);
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(sound.data()), static_cast<std::streamsize>(sound.size()));
  }
  const pid_t player = server.PlayRaw(raw);

  TDialogsRecorder dialogs;
  auto main = std::make_unique<TMain>(dialogs);
  main->show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return main->LvUpdate->isActive() || !dialogs.boxes.empty(); }, 10s));
  ASSERT_TRUE(dialogs.boxes.empty()) << dialogs.boxes[0].text.toStdString();
  const QString path = dir.File("lost.ogg");
  main->OggFilePath->setText(path);
  main->BeginRecording->click();
  const long long started = MonotonicNanoseconds();
  ASSERT_TRUE(main->Recording) << (dialogs.boxes.empty() ? "" : dialogs.boxes[0].text.toStdString());
  ProcessEventsFor(2000ms);

  // From the loss on, the event loop must keep turning: a 20 ms timer's longest gap shows it.
  QElapsedTimer sinceTick;
  qint64 longestGap = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
  const long long lostAt = MonotonicNanoseconds();
  server.Kill();
  sinceTick.start();
  ticker.start(20);
  // A real box runs its own event loop while it is open.
  dialogs.whileBoxShown = [] { ProcessEventsFor(500ms); };
  EXPECT_TRUE(ProcessEventsUntil([&] { return !dialogs.boxes.empty(); }, 5s)) << "the user was not told";
  ProcessEventsFor(2000ms);
  ticker.stop();
  dialogs.whileBoxShown = nullptr;
  EXPECT_LT(longestGap, 1000) << "the window stood still for " << longestGap << " ms after the loss";
  EXPECT_EQ(dialogs.boxes.size(), 1u) << "told once, not at every tick";
  for (const TDialogsRecorder::TBox& box : dialogs.boxes)
    std::printf("box after the loss: %s\n", box.text.toUtf8().constData());
  EXPECT_FALSE(main->Recording);
  EXPECT_FALSE(main->EndRecording->isEnabled());
  // With the server gone there is nothing to record from: the button rests until capture is back.
  EXPECT_FALSE(main->BeginRecording->isEnabled());
  EXPECT_EQ(main->StatusPanels[0]->text(), "録音デバイスを待っています...");
  EXPECT_FALSE(main->LvUpdate->isActive());
  TPulseServer::Wait(player);

  const std::vector<std::uint8_t> bytes = ReadFileBytes(path.toStdString());
  EXPECT_EQ(CheckOggStream(bytes), "");
  const TDecodedVorbis sound = DecodeVorbis(bytes);
  EXPECT_EQ(sound.error, "");
  const double beforeLoss = static_cast<double>(lostAt - started) / 1e9;
  const double inFile = static_cast<double>(sound.Frames()) / 44100.0;
  // Everything up to the loss, the partial last segment included: at most a fragment or two in flight
  // and the server's latency are missing.
  EXPECT_GE(inFile, beforeLoss - 0.25) << beforeLoss << " s recorded before the loss";
  EXPECT_NEAR(ChannelFrequency(sound.samples, 0, 2, 44100), SineLeftFrequency, 10.0);
  std::printf("[ figures  ] server lost after %.2f s: %zu box(es), longest stall %lld ms, %.2f s in the file\n",
              beforeLoss, dialogs.boxes.size(), static_cast<long long>(longestGap), inFile);
}

}  // namespace
}  // namespace hibarune::test
