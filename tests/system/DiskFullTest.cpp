// SPDX-License-Identifier: GPL-3.0-or-later
// A recording on a disk that fills up: a real file system of half a megabyte, filled by another file
// until writes fail with "no space left", then given room again. The user hears of it once, the
// recording goes on, and once there is room the pages that waited are written: the finished file has
// every page and every second of the sound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "app/MainWindow.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"
#include "tests/system/SystemTestSupport.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

// Writes into a new file until the file system refuses; returns the errno of the refusal.
int FillUp(const std::filesystem::path& filler) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return errno;
  const std::vector<char> block(4096, 'f');
  int refusal = 0;
  for (;;) {
    if (::write(fd, block.data(), block.size()) < 0) {
      refusal = errno;
      break;
    }
  }
  // Single bytes too, so not even the end of the last block is left.
  while (::write(fd, block.data(), 1) == 1) {
  }
  ::close(fd);
  return refusal;
}

TEST(DiskFullTest, TheUserIsToldOnceTheRecordingGoesOnAndNothingIsLostWhenSpaceReturns) {
  ASSERT_PRIVATE_MOUNTS();
  TSelectedVirtualDriver driver{PacedSine()};
  TDialogsRecorder dialogs;
  TTempDir dir;
  TSmallFileSystem disk(dir.Path() / "disk", 512 * 1024);
  ASSERT_EQ(disk.Error(), "");
  const std::filesystem::path path = disk.Path() / "full.ogg";
  const std::filesystem::path filler = disk.Path() / "filler";

  auto main = std::make_unique<TMain>(dialogs);
  main->show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return main->LvUpdate->isActive() || !dialogs.boxes.empty(); }, 5s));
  ASSERT_TRUE(dialogs.boxes.empty()) << dialogs.boxes[0].text.toStdString();
  main->OggFilePath->setText(QString::fromStdString(path.string()));
  main->BeginRecording->click();
  ASSERT_TRUE(main->Recording);
  // The device's own count of what it produced, not the wall clock: a device starved of the CPU on a
  // busy machine pauses its clock, and that sound never existed.
  const std::uint64_t producedAtStart = driver->LastBuffer()->Produced();
  ProcessEventsFor(1200ms);

  ASSERT_EQ(FillUp(filler), ENOSPC);
  const std::int64_t sizeWhenFull = FileSize(path);
  // A real box runs its own event loop, so the timer goes on ticking (and failing) while it is open.
  dialogs.whileBoxShown = [] { ProcessEventsFor(1000ms); };
  ProcessEventsFor(2500ms);
  dialogs.whileBoxShown = nullptr;
  ASSERT_EQ(dialogs.boxes.size(), 1u) << "the user is told once, not at every tick";
  EXPECT_EQ(dialogs.boxes[0].caption, "Hibarune");
  // The fixed text, the system's reason, and what becomes of the recording meanwhile.
  EXPECT_EQ(dialogs.boxes[0].text,
            QStringLiteral("ストリームへの書き込みエラー\nファイル %1: ").arg(QString::fromStdString(path.string())) +
                QString::fromUtf8(std::strerror(ENOSPC)) +
                QStringLiteral("\n録音は続いています。書き込めない部分は、空きができるまでメモリーに保持されます。"));
  EXPECT_TRUE(main->Recording);
  EXPECT_TRUE(main->EndRecording->isEnabled());
  // Refused writes leave whole pages only, so what is on the disk stays readable meanwhile.
  const std::vector<std::uint8_t> whileFull = ReadFileBytes(path.string());
  EXPECT_EQ(WalkOggPages(whileFull).error, "");
  const std::int64_t grewWhileFull = FileSize(path) - sizeWhenFull;

  std::filesystem::remove(filler);
  ASSERT_TRUE(ProcessEventsUntil([&] { return FileSize(path) > static_cast<std::int64_t>(whileFull.size()); }, 3s))
      << "the waiting pages were not written once there was room";
  EXPECT_EQ(main->StatusPanels[1]->text(), FormatByteSize(FileSize(path), true));
  ProcessEventsFor(1000ms);
  const std::uint64_t producedAtStop = driver->LastBuffer()->Produced();
  EXPECT_TRUE(ClickStop(*main));
  EXPECT_FALSE(main->Recording);
  EXPECT_EQ(dialogs.boxes.size(), 1u);

  const std::vector<std::uint8_t> bytes = ReadFileBytes(path.string());
  EXPECT_EQ(CheckOggStream(bytes), "") << "a page is missing or out of order";
  const TDecodedVorbis sound = DecodeVorbis(bytes);
  EXPECT_EQ(sound.error, "");
  const double recorded = static_cast<double>(producedAtStop - producedAtStart) / 4 / 44100.0;
  const double inFile = static_cast<double>(sound.Frames()) / 44100.0;
  // Stopping drops only the segment still being captured (under 400 ms); the press may bring in up to
  // one segment from before it.
  EXPECT_GE(inFile, recorded - 0.45) << recorded << " s recorded";
  EXPECT_LE(inFile, recorded + 0.45) << recorded << " s recorded";
  EXPECT_NEAR(ChannelFrequency(sound.samples, 0, 2, 44100), SineLeftFrequency, 5.0);
  std::printf(
      "[ figures  ] disk full for 2.5 s: %zu box(es); file grew %lld bytes while full; "
      "%.2f s recorded, %.2f s in the file, %zu bytes\n",
      dialogs.boxes.size(), static_cast<long long>(grewWhileFull), recorded, inFile, bytes.size());
}

}  // namespace
}  // namespace hibarune::test
