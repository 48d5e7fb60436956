// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows forms of the file stream and of files by name, where they behave in ways of their own:
// files held without sharing, the hidden file renamed over the name at the commit, LockFileEx between
// handles, and a recorder's own readers of the file it holds.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/FileSystem.h"
#include "platform/Stream.h"
#include "platform/win32/TextW.h"
#include "tests/platform/win32/Win32TestFolder.h"

namespace hibarune {
namespace {

using TCreation = TFileStream::TCreation;

class Win32Files : public TWin32TestFolder {};

TEST_F(Win32Files, AFileHeldByAStreamRefusesASecondStreamWithTheFixedText) {
  struct TCase {
    TCreation first, second;
  };
  for (const TCase c : {TCase{TCreation::Empty, TCreation::Empty}, TCase{TCreation::Empty, TCreation::ReplaceOnCommit},
                        TCase{TCreation::ReplaceOnCommit, TCreation::Empty},
                        TCase{TCreation::ReplaceOnCommit, TCreation::ReplaceOnCommit}}) {
    const std::string name = Path("held.ogg");
    Put(name, "earlier");
    TFileStream first(name, c.first);
    first.Write("first", 5);
    try {
      TFileStream second(name, c.second);
      ADD_FAILURE() << "a second stream opened the held file";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(std::string(e.what()), "ファイル " + name + " を作成できません");
      EXPECT_EQ(e.Cause(), "このファイルは別の録音で使用中です。");
    }
    // The holder's file is as the holder left it: the refused stream emptied nothing.
    EXPECT_EQ(first.Size(), 5);
    first.Close();
    first.Commit();
    EXPECT_EQ(Get(name), "first");
  }
}

TEST_F(Win32Files, ReplaceOnCommitWritesAHiddenFileBesideAndRenamesItOverTheName) {
  const std::string name = Path("take.ogg");
  Put(name, "earlier recording");
  {
    TFileStream stream(name, TCreation::ReplaceOnCommit);
    const std::string hidden = stream.HiddenName();
    ASSERT_EQ(hidden.substr(0, Path(".hbr-").size()), Path(".hbr-"));
    EXPECT_NE(GetFileAttributesW(Wide(hidden).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    stream.Write("new take", 8);
    // The name is held: nobody else opens the earlier recording meanwhile, nor takes the name.
    EXPECT_EQ(OpenHeld(name, TOpenMode::Read), -1);
    stream.Commit();
    stream.Sync();
    EXPECT_TRUE(stream.AtItsName());
    EXPECT_EQ(GetFileAttributesW(Wide(hidden).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(Wide(name).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    stream.Write(" and more", 9);
  }
  EXPECT_EQ(Get(name), "new take and more");
}

TEST_F(Win32Files, AStreamThatNeverCommitsLeavesNothingBehind) {
  const std::string kept = Path("kept.ogg");
  Put(kept, "keep me");
  const std::string fresh = Path("fresh.ogg");
  for (const std::string& name : {kept, fresh}) {
    TFileStream stream(name, TCreation::ReplaceOnCommit);
    stream.Write("lost", 4);
  }
  EXPECT_EQ(Get(kept), "keep me");
  EXPECT_EQ(GetFileAttributesW(Wide(fresh).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"kept.ogg"}));
}

TEST_F(Win32Files, JapaneseNamesReachTheSystemAsTheyAre) {
  const std::string name = Path("録音 ソ表.ogg");
  {
    TFileStream stream(name);
    stream.Write("x", 1);
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"録音 ソ表.ogg"}));
  TFileFacts facts;
  ASSERT_TRUE(FactsAt(name, facts));
  EXPECT_TRUE(facts.regular);
  EXPECT_EQ(facts.size, 1);
}

TEST_F(Win32Files, TheStreamFollowsItsFileWhenItIsRenamed) {
  const std::string name = Path("moving.ogg");
  TFileStream stream(name, TCreation::ReplaceOnCommit);
  stream.Commit();
  ASSERT_TRUE(MoveFileExW(Wide(name).c_str(), Wide(Path("moved.ogg")).c_str(), 0)) << GetLastError();
  EXPECT_FALSE(stream.AtItsName());
  EXPECT_TRUE(stream.Linked());
  const std::string now = stream.CurrentName();
  // Wine may no longer tell the new name; a name it gives must lead to the file.
  if (!now.empty()) {
    EXPECT_EQ(now.substr(now.size() - 9), "moved.ogg");
  }
}

TEST_F(Win32Files, LockFileExHeldByOneHandleRefusesAnother) {
  const std::string name = Path("take.rec");
  const int first = CreatePrivateFile(name);
  ASSERT_GE(first, 0);
  const int second = OpenFile(name, TOpenMode::ReadWrite);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(LockFile(first));
  errno = 0;
  EXPECT_FALSE(LockFile(second));
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(OpenHeld(name, TOpenMode::Read), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  CloseFile(first);
  EXPECT_TRUE(LockFile(second));
  CloseFile(second);
}

TEST_F(Win32Files, ARecordersFileIsHeldForOthersAndReadableByItsOwnProcess) {
  const std::string name = Path("recording.ogg");
  TFileStream stream(name);
  stream.Write("pages", 5);
  EXPECT_EQ(OpenHeld(name, TOpenMode::ReadWrite), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(OpenFile(name, TOpenMode::ReadWrite), -1);
  // The sync and the take's record read the file through a handle of their own.
  const int reader = OpenFile(name, TOpenMode::Read);
  ASSERT_GE(reader, 0);
  char bytes[5] = {};
  EXPECT_EQ(ReadAll(reader, bytes, sizeof bytes, 0), 5u);
  EXPECT_EQ(std::string(bytes, 5), "pages");
  std::int64_t size = 0;
  EXPECT_TRUE(FileSize(reader, size));
  EXPECT_EQ(size, 5);
  EXPECT_TRUE(SyncData(stream.Handle()));
  CloseFile(reader);
}

TEST_F(Win32Files, RenamesWithAndWithoutReplacingAndTheIdentityTheyKeep) {
  const std::string a = Path("a.ogg"), b = Path("b.ogg"), c = Path("c.ogg");
  Put(a, "a");
  Put(b, "b");
  TFileFacts before, after;
  ASSERT_TRUE(FactsAt(a, before));
  errno = 0;
  EXPECT_FALSE(RenameWithoutReplacing(a, b));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(RenameWithoutReplacing(a, c));
  ASSERT_TRUE(FactsAt(c, after));
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.device, before.device);
  EXPECT_TRUE(RenameFile(c, b));
  EXPECT_EQ(Get(b), "a");
  EXPECT_TRUE(RemoveFile(b));
  EXPECT_FALSE(FactsAt(b, after));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace hibarune
