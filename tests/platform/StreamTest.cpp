/*
 * Exercises file and memory streams, the file ones on real files in a directory of their own that
 * is emptied before a test and removed after it. Tests write through a stream, then look at the
 * disk by other means, often while the stream is still open, so written bytes must be visible
 * without a close. Refusals are checked by exception type and in places by exact message. The
 * replace-on-commit tests depend on one order: create, write, Commit, after which further writes
 * still land in the file at the name.
 */
#include "platform/Stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/Exception.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

namespace fs = std::filesystem;

class FileStream : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files; a
    // directory left by an earlier run with the same id is removed first.
    dir_ = fs::path(testing::TempDir()) / ("hibarune_stream_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(FileStream, CreatesAnewAndReadsBackWhatWasWritten) {
  const std::string path = Path("a.ogg");
  std::ofstream(path) << "old content that must go";
  TFileStream stream(path);
  // Creating truncates at once, before anything is written.
  EXPECT_EQ(stream.Size(), 0);
  stream.Write("hello ", 6);
  stream.Write("world", 5);
  EXPECT_EQ(stream.Size(), 11);
  EXPECT_EQ(stream.Position(), 11);
  // From offset 6 of 11 only five bytes remain, so the 16-byte read comes back short, and the
  // zeroed buffer ends the string for the comparison.
  stream.Seek(6);
  char buffer[16] = {};
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 5u);
  EXPECT_STREQ(buffer, "world");
  EXPECT_EQ(stream.FileName(), path);
}

// A stream that replaces on commit: until Commit, whatever was at the name stays as it was and the
// name stays taken; after it the new file is there, under its lock; without it nothing is left over.
std::string Text(const std::string& path) {
  const auto bytes = ReadFileBytes(path);
  return {bytes.begin(), bytes.end()};
}

// Counts the names directly in the directory, so a temporary file left behind shows up as an extra
// entry.
std::size_t Entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST_F(FileStream, ReplacingOnCommitTouchesAnEarlierFileOnlyAtTheCommit) {
  const std::string path = Path("earlier.ogg");
  std::ofstream(path) << "earlier recording";
  // Mode 0640 differs from the 0644 that a common umask of 022 gives a new file, so the check
  // after the commit can tell a carried-over mode from a default one.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  {
    TFileStream abandoned(path, TFileStream::TCreation::ReplaceOnCommit);
    abandoned.Write("never", 5);
    EXPECT_EQ(Text(path), "earlier recording");
    // The name is taken meanwhile, as by a file created without sharing.
    EXPECT_THROW((TFileStream{path, TFileStream::TCreation::ReplaceOnCommit}), EFCreateError);
    EXPECT_THROW(TFileStream{path}, EFCreateError);
  }
  // The abandoned stream has been destroyed without Commit, so its five bytes must be gone and the
  // name free for the next stream.
  EXPECT_EQ(Text(path), "earlier recording");
  EXPECT_EQ(Entries(dir_), 1u);

  TFileStream stream(path, TFileStream::TCreation::ReplaceOnCommit);
  stream.Write("new", 3);
  EXPECT_TRUE(stream.AtItsName());
  stream.Commit();
  // Writing goes on at the same position after the commit, now straight into the named file: "new"
  // and " take" join.
  stream.Write(" take", 5);
  EXPECT_EQ(Text(path), "new take");
  EXPECT_EQ(Entries(dir_), 1u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Committing does not give up the name; it stays taken while the stream is open.
  EXPECT_THROW((TFileStream{path, TFileStream::TCreation::ReplaceOnCommit}), EFCreateError);
  EXPECT_NO_THROW(stream.Close());
}

TEST_F(FileStream, ANewNameIsFreedAgainWithoutACommit) {
  const std::string path = Path("new.ogg");
  {
    TFileStream stream(path, TFileStream::TCreation::ReplaceOnCommit);
    stream.Write("x", 1);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Entries(dir_), 0u);
}

TEST_F(FileStream, ALinkKeepsPointingAtTheReplacedFile) {
  const std::string real = Path("real.ogg"), link = Path("link.ogg");
  std::ofstream(real) << "earlier";
  fs::create_symlink(real, link);
  TFileStream stream(link, TFileStream::TCreation::ReplaceOnCommit);
  stream.Write("new", 3);
  stream.Commit();
  // A rename onto the link itself would put a plain file in its place, so the commit has to
  // replace what the link points at.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Text(real), "new");
}

TEST_F(FileStream, AFileGoneFromItsNameIsNoticedAndCanStillBeSaved) {
  const std::string path = Path("take.ogg");
  TFileStream stream(path, TFileStream::TCreation::ReplaceOnCommit);
  stream.Commit();
  stream.Write("every byte", 10);
  // Removing takes away only the name. The open stream still reaches its data, which is why the
  // next write succeeds and a full copy can be made.
  fs::remove(path);
  EXPECT_FALSE(stream.AtItsName());
  stream.Write(" so far", 7);
  std::ofstream(Path("saved.ogg")) << "to be replaced";
  // The copy must hold the bytes from before and after the removal, 10 + 7 = 17, and replace the
  // file already at the new name.
  stream.SaveCopyAs(Path("saved.ogg"));
  EXPECT_EQ(Text(Path("saved.ogg")), "every byte so far");
  EXPECT_THROW(stream.SaveCopyAs(Path("missing/saved.ogg")), EFCreateError);
}

TEST_F(FileStream, AFileHeldByAnotherStreamIsNeitherOpenedNorTouched) {
  const std::string path = Path("held.ogg");
  TFileStream holder(path);
  holder.Write("recording", 9);
  try {
    TFileStream second(path);
    ADD_FAILURE() << "opened a held file";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "ファイル " + path + " を作成できません");
  }
  // The refusal has to come before any truncation, or the holder's nine bytes would be lost.
  EXPECT_EQ(ReadFileBytes(path).size(), 9u);
}

TEST_F(FileStream, PathsThatCannotBeCreatedFail) {
  // Two different causes, a directory at the name itself and missing parent directories, must end
  // in the same message.
  fs::create_directory(Path("folder.ogg"));
  for (const std::string& path : {Path("folder.ogg"), Path("no/such/folder/a.ogg")}) {
    try {
      TFileStream stream(path);
      ADD_FAILURE() << path;
    } catch (const EFCreateError& e) {
      EXPECT_EQ(std::string(e.what()), "ファイル " + path + " を作成できません");
    }
  }
}

TEST_F(FileStream, AFailedWriteLeavesTheFileAsItWas) {
  const std::string path = Path("full.ogg");
  TFileStream stream(path);
  std::vector<std::uint8_t> first(100, 1), second(100, 2);
  stream.Write(first.data(), first.size());
  {
    TFileSizeLimit limit(150);  // room for half of the next write
    try {
      stream.Write(second.data(), second.size());
      ADD_FAILURE() << "written past the limit";
    } catch (const EWriteError& e) {
      EXPECT_STREQ(e.what(), "ストリームへの書き込みエラー");
    }
    // Whatever part of the second block reached the file is cut off again: size and position
    // return to 100, not 150.
    EXPECT_EQ(stream.Size(), 100);
    EXPECT_EQ(stream.Position(), 100);
  }
  // With the limit out of scope the same write is repeated and must follow the first block
  // directly, 200 bytes with no remnant between.
  stream.Write(second.data(), second.size());
  std::vector<std::uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(ReadFileBytes(path), expected);
}

TEST(MemoryStream, WritesReadsOverwritesAndClears) {
  TMemoryStream stream;
  stream.Write("abcdef", 6);
  stream.Seek(2);
  stream.Write("XY", 2);
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), "abXYef");
  stream.Seek(4);
  // Starting at 4 of 6 bytes, "12" overwrites "ef" and "34" extends the stream to 8.
  stream.Write("1234", 4);  // past the end: grows
  EXPECT_EQ(stream.Size(), 8);
  stream.Seek(0);
  char buffer[10] = {};
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 8u);
  EXPECT_STREQ(buffer, "abXY1234");
  // Reading at the end gives 0 and does not throw.
  EXPECT_EQ(stream.Read(buffer, 1), 0u);
  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
}

}  // namespace
}  // namespace hibarune::test
