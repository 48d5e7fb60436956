// SPDX-License-Identifier: GPL-3.0-or-later
// Output paths that cannot be recorded into: a folder, a path under a folder that does not exist, a
// read-only file system (which refuses root too), a name longer than the file system allows, a file
// that another running recorder holds, and a device that takes no byte (/dev/full). Each press of
// record is refused with one box naming the path and, on the line below, the system's reason; the
// window, capture and every file stay as they were; a good path then records normally.
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "app/MainWindow.h"
#include "encoder/OggVorbisEncoder.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"
#include "tests/system/ChildProcess.h"
#include "tests/system/SystemTestSupport.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

enum class TBadPath {
  Folder,
  MissingFolder,
  ReadOnlyFolder,
  FileOnReadOnlyDisk,
  NameTooLong,
  HeldByAnotherRecorder,
  DeviceThatTakesNothing
};

struct TBadPathCase {
  const char* name;
  TBadPath kind;
  int cause;  // the box's second line is strerror of this
};

// The process is stopped once the kernel says so, so that its file cannot change while we look.
void WaitUntilStopped(pid_t pid) {
  const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(statPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') return;
    ::usleep(2000);
  }
}

// Without throwing for a name the file system cannot even look up.
bool Exists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}
bool IsFolder(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

class BadPathTest : public ::testing::TestWithParam<TBadPathCase> {
 protected:
  TSelectedVirtualDriver driver{PacedSine()};
  TDialogsRecorder dialogs;
  TTempDir dir;
  std::unique_ptr<TMain> main = std::make_unique<TMain>(dialogs);
};

TEST_P(BadPathTest, IsRefusedWithOneBoxAndNothingElseChanges) {
  const TBadPath kind = GetParam().kind;
  main->show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return main->LvUpdate->isActive() || !dialogs.boxes.empty(); }, 5s));
  ASSERT_TRUE(dialogs.boxes.empty()) << dialogs.boxes[0].text.toStdString();

  std::optional<TSmallFileSystem> disk;
  std::optional<TRecorderChild> holder;
  std::filesystem::path path;
  switch (kind) {
    case TBadPath::Folder:
      path = dir.Path() / "folder.ogg";
      std::filesystem::create_directory(path);
      break;
    case TBadPath::MissingFolder: path = dir.Path() / "missing" / "new.ogg"; break;
    case TBadPath::ReadOnlyFolder:
    case TBadPath::FileOnReadOnlyDisk:
      ASSERT_PRIVATE_MOUNTS();
      disk.emplace(dir.Path() / "readonly", 64 * 1024);
      ASSERT_EQ(disk->Error(), "");
      path = disk->Path() / "new.ogg";
      if (kind == TBadPath::FileOnReadOnlyDisk) {
        path = disk->Path() / "earlier.ogg";
        std::ofstream(path) << "an earlier recording";
      }
      ASSERT_EQ(disk->MakeReadOnly(), "");
      break;
    case TBadPath::NameTooLong: path = dir.Path() / (std::string(NAME_MAX - 3, 'n') + ".ogg"); break;
    case TBadPath::DeviceThatTakesNothing: path = "/dev/full"; break;
    case TBadPath::HeldByAnotherRecorder: {
      path = dir.Path() / "held.ogg";
      holder.emplace(path.string(), (dir.Path() / "holder.log").string());
      ASSERT_TRUE(holder->WaitForRecording(15s)) << holder->Stderr();
      // Some pages beyond the header, then the holder is frozen so that its file stands still.
      ProcessEventsFor(900ms);
      holder->Signal(SIGSTOP);
      WaitUntilStopped(holder->Pid());
      break;
    }
  }
  const bool existed = Exists(path);
  const bool wasFolder = IsFolder(path);
  std::error_code ignored;
  const bool regular = std::filesystem::is_regular_file(path, ignored);
  const std::vector<std::uint8_t> before = regular ? ReadFileBytes(path.string()) : std::vector<std::uint8_t>{};
  // A device is written only once every other step of the start has passed, capture's restart included.
  const bool device = kind == TBadPath::DeviceThatTakesNothing;

  const QString pathText = QString::fromStdString(path.string());
  main->OggFilePath->setText(pathText);
  const QString sizeShown = main->StatusPanels[1]->text();
  const int stops = driver->Calls(TVirtualOp::Stop);
  main->BeginRecording->click();

  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "Hibarune");
  const QString message = device ? QStringLiteral("ストリームへの書き込みエラー")
                                 : QStringLiteral("ファイル %1 を作成できません").arg(pathText);
  // The system's reason, but a sentence the user can act on for a name another recording holds, and
  // the file named for a write.
  QString cause = QString::fromUtf8(std::strerror(GetParam().cause));
  if (kind == TBadPath::HeldByAnotherRecorder) cause = QStringLiteral("このファイルは別の録音で使用中です。");
  if (device) cause = QStringLiteral("ファイル %1: ").arg(pathText) + cause;
  EXPECT_EQ(dialogs.boxes[0].text, message + u'\n' + cause);
  // The window as it was.
  EXPECT_FALSE(main->Recording);
  EXPECT_EQ(main->OutputFile, nullptr);
  EXPECT_FALSE(main->Encoder->Encoding());
  EXPECT_FALSE(main->StateUpdateTimer->isActive());
  for (QWidget* w : {static_cast<QWidget*>(main->GroupBox1), static_cast<QWidget*>(main->OggFilePath),
                     static_cast<QWidget*>(main->EncodingQuality), static_cast<QWidget*>(main->BeginRecording)})
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_FALSE(main->EndRecording->isEnabled());
  EXPECT_EQ(main->OggFilePath->text(), pathText);
  EXPECT_EQ(main->StatusPanels[1]->text(), sizeShown);
  // Capture runs on for the meters and was not restarted.
  if (!device) {
    EXPECT_EQ(driver->Calls(TVirtualOp::Stop), stops);
  }
  ASSERT_NE(driver->LastBuffer(), nullptr);
  EXPECT_TRUE(driver->LastBuffer()->Capturing());
  EXPECT_TRUE(main->LvUpdate->isActive());
  // The files as they were.
  EXPECT_EQ(Exists(path), existed);
  EXPECT_EQ(IsFolder(path), wasFolder);
  if (regular) {
    const std::vector<std::uint8_t> after = ReadFileBytes(path.string());
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(after == before) << "the other file's bytes changed";
  }

  if (holder) {
    // The other recorder goes on and finishes its own file whole.
    holder->Signal(SIGCONT);
    ProcessEventsFor(500ms);
    holder->Signal(SIGTERM);
    const std::optional<int> status = holder->WaitFor(15s);
    ASSERT_TRUE(status) << "the other recorder did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << holder->Stderr();
    const std::vector<std::uint8_t> held = ReadFileBytes(path.string());
    EXPECT_EQ(CheckOggStream(held), "");
    EXPECT_EQ(DecodeVorbis(held).error, "");
  }

  // A good path afterwards records normally.
  dialogs.boxes.clear();
  const QString good = dir.File("good.ogg");
  main->OggFilePath->setText(good);
  main->BeginRecording->click();
  ASSERT_TRUE(main->Recording) << (dialogs.boxes.empty() ? "" : dialogs.boxes[0].text.toStdString());
  ProcessEventsFor(1500ms);
  EXPECT_TRUE(ClickStop(*main));
  EXPECT_TRUE(dialogs.boxes.empty());
  const std::vector<std::uint8_t> bytes = ReadFileBytes(good.toStdString());
  EXPECT_EQ(CheckOggStream(bytes), "");
  const TDecodedVorbis sound = DecodeVorbis(bytes);
  EXPECT_EQ(sound.error, "");
  EXPECT_GE(sound.Frames(), 17640u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BadPathTest,
    ::testing::Values(TBadPathCase{"Folder", TBadPath::Folder, EISDIR},
                      TBadPathCase{"MissingFolder", TBadPath::MissingFolder, ENOENT},
                      TBadPathCase{"ReadOnlyFolder", TBadPath::ReadOnlyFolder, EROFS},
                      TBadPathCase{"FileOnReadOnlyDisk", TBadPath::FileOnReadOnlyDisk, EROFS},
                      TBadPathCase{"NameTooLong", TBadPath::NameTooLong, ENAMETOOLONG},
                      TBadPathCase{"HeldByAnotherRecorder", TBadPath::HeldByAnotherRecorder, EWOULDBLOCK},
                      TBadPathCase{"DeviceThatTakesNothing", TBadPath::DeviceThatTakesNothing, ENOSPC}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hibarune::test
