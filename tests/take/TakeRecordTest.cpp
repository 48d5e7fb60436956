// SPDX-License-Identifier: GPL-3.0-or-later
// The record of a take as a later start reads it: held while its owner lives, readable with every
// fact once the owner is gone (a child process that ends without removing it, as a killed one does),
// gone after a normal end; folders and records private to the user.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Exception.h"
#include "take/TakeRecord.h"
#include "tests/support/TestFiles.h"

namespace hibarune {
namespace {

namespace fs = std::filesystem;
using test::FileSize;
using test::TFileSizeLimit;

class TakeRecord : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hibarune-take-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    folder_ = (dir_ / "state" / "deeper" / "hibarune").string();
    take_ = (dir_ / "take.ogg").string();
    hidden_ = (dir_ / ".hbr-abcdef").string();
    std::ofstream(take_) << "";
    std::ofstream(hidden_) << "OggS header";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string folder_, take_, hidden_;
};

TEST_F(TakeRecord, IsHeldWhileItsOwnerLivesAndGoneAfterANormalEnd) {
  std::string path;
  {
    TTakeRecord record(folder_, take_, hidden_);
    path = record.RecordPath();
    ASSERT_EQ(TakeRecordPaths(folder_), std::vector<std::string>{path});
    TStoredTake stored(path);
    EXPECT_EQ(stored.State(), TStoredTake::TState::InUse);
    stored.Drop();
    EXPECT_TRUE(fs::exists(path)) << "a record in use is never dropped";
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (fs::path f = folder_; f != dir_; f = f.parent_path()) {
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
    }
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(TakeRecordPaths(folder_).empty());
}

// What a child process that ends without its destructor (as a killed recorder does) leaves.
struct TLeftCase {
  const char* name;
  bool committed;
  bool writing;  // ended between Writing and Written
};

class LeftRecord : public TakeRecord, public testing::WithParamInterface<TLeftCase> {};

TEST_P(LeftRecord, TellsEverythingToTheNextStart) {
  const TLeftCase& c = GetParam();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* record = new TTakeRecord(folder_, take_, hidden_);
    if (c.committed) record->Committed();
    record->Written();
    std::ofstream(hidden_, std::ios::app) << "more pages";
    if (c.writing) record->Writing();
    ::_exit(0);  // no destructor: the record stays, its lock goes with the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::vector<std::string> paths = TakeRecordPaths(folder_);
  ASSERT_EQ(paths.size(), 1u);
  TStoredTake stored(paths[0]);
  ASSERT_EQ(stored.State(), TStoredTake::TState::Claimed) << stored.Why();
  const TTakeFacts& facts = stored.Facts();
  EXPECT_EQ(facts.owner.pid, child);
  EXPECT_EQ(facts.owner.bootId, ThisBoot());
  EXPECT_FALSE(StillRuns(facts.owner));
  EXPECT_EQ(facts.path, take_);
  EXPECT_EQ(facts.hiddenPath, hidden_);
  EXPECT_EQ(facts.committed, c.committed);
  struct stat hidden, target;
  ASSERT_EQ(::stat(hidden_.c_str(), &hidden), 0);
  ASSERT_EQ(::stat(take_.c_str(), &target), 0);
  EXPECT_EQ(facts.device, hidden.st_dev);
  EXPECT_EQ(facts.inode, hidden.st_ino);
  EXPECT_TRUE(facts.targetExisted);
  EXPECT_EQ(facts.targetInode, target.st_ino);
  ASSERT_TRUE(facts.progressKnown);
  EXPECT_EQ(facts.writing, c.writing);
  // Written keeps the size after a write; Writing the size as the next write begins.
  EXPECT_EQ(facts.size, c.writing ? hidden.st_size : static_cast<std::int64_t>(std::string("OggS header").size()));
  stored.Drop();
  EXPECT_TRUE(TakeRecordPaths(folder_).empty());
}

INSTANTIATE_TEST_SUITE_P(Ends, LeftRecord,
                         testing::Values(TLeftCase{"before_the_commit", false, false},
                                         TLeftCase{"after_the_commit", true, false},
                                         TLeftCase{"during_a_write", true, true}),
                         [](const testing::TestParamInfo<TLeftCase>& info) { return info.param.name; });

// A record whose lock is free while its process still runs (its owner let go of it without ending,
// or it is a copy) belongs to a take that may still be recorded: it is neither read as left nor dropped.
TEST_F(TakeRecord, OneFreeOfItsLockWhileItsProcessRunsIsLeftAlone) {
  TTakeRecord record(folder_, take_, hidden_);
  const std::string copy = folder_ + "/take-copy.rec";
  fs::copy_file(record.RecordPath(), copy);
  TStoredTake stored(copy);
  EXPECT_EQ(stored.State(), TStoredTake::TState::InUse);
  EXPECT_EQ(stored.Why(), "its process still runs");
  stored.Drop();
  EXPECT_TRUE(fs::exists(copy));
}

// A record that cannot be written (a disk that is full, here a file-size limit, or a take's file that
// is gone) costs its own update and nothing else: what it said before stays, whole, for the next start.
TEST_F(TakeRecord, OneThatCannotBeMadeLeavesNothingBehind) {
  fs::create_directories(folder_);
  {
    TFileSizeLimit full(100);
    EXPECT_THROW(TTakeRecord(folder_, take_, hidden_), Exception);
  }
  EXPECT_TRUE(fs::is_empty(folder_)) << "no record, made or half made";
}

TEST_F(TakeRecord, AnUpdateThatCannotBeWrittenLeavesWhatItSaidBefore) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* record = new TTakeRecord(folder_, take_);
    // The take's file is gone before the record can know it.
    if (record->Opened(take_, (dir_ / "gone" / ".hbr-abcdef").string())) ::_exit(1);
    if (!record->Opened(take_, hidden_)) ::_exit(2);
    {
      // The moved name goes far past the slots.
      TFileSizeLimit full(static_cast<rlim_t>(FileSize(record->RecordPath())));
      record->Moved((dir_ / "elsewhere.ogg").string());
      record->Committed();
    }
    ::_exit(0);  // no destructor: the record stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> paths = TakeRecordPaths(folder_);
  ASSERT_EQ(paths.size(), 1u);
  TStoredTake stored(paths[0]);
  ASSERT_EQ(stored.State(), TStoredTake::TState::Claimed) << stored.Why();
  EXPECT_EQ(stored.Facts().hiddenPath, hidden_);
  EXPECT_TRUE(stored.Facts().Opened());
  EXPECT_EQ(stored.Facts().movedTo, "");
  EXPECT_TRUE(stored.Facts().committed) << "an update within the file's size still reaches it";
  stored.Drop();
}

TEST_F(TakeRecord, ARecordCutShortIsUnreadableAndCanBeDropped) {
  fs::create_directories(folder_);
  const std::string path = folder_ + "/take-1-2-0.rec";
  std::ofstream(path) << "HBRTAKE1 and then nothing";
  TStoredTake stored(path);
  EXPECT_EQ(stored.State(), TStoredTake::TState::Unreadable);
  stored.Drop();
  EXPECT_FALSE(fs::exists(path));
}

TEST(ProcessIdentity, ThisProcessRunsAndAReusedPidDoesNot) {
  TProcessIdentity me = ThisProcess();
  EXPECT_TRUE(StillRuns(me));
  TProcessIdentity reused = me;
  reused.startTime += 1;
  EXPECT_FALSE(StillRuns(reused));
  TProcessIdentity earlierBoot = me;
  earlierBoot.bootId = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(StillRuns(earlierBoot));
}

TEST(TakeStateFolder, FollowsXdgStateHomeThenHome) {
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::string saved = state ? state : "";
  ::setenv("XDG_STATE_HOME", "/x/state", 1);
  EXPECT_EQ(TakeStateFolder(), "/x/state/hibarune");
  ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  ::setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
  EXPECT_EQ(TakeStateFolder(), std::string(std::getenv("HOME")) + "/.local/state/hibarune");
  const std::string home = std::getenv("HOME");
  ::setenv("HOME", "relative", 1);
  EXPECT_EQ(TakeStateFolder(), "") << "no folder rather than one beside the working folder";
  ::setenv("HOME", home.c_str(), 1);
  if (state)
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace hibarune
