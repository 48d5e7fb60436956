// SPDX-License-Identifier: GPL-3.0-or-later
#include "take/TakeGuard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/RecoveryText.h"
#include "encoder/OggVorbisEncoder.h"
#include "platform/Stream.h"
#include "take/OggRepair.h"
#include "take/TakeRecord.h"
#include "take/TakeRecovery.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

// Faults of the system that a recovery meets, each for one path that a test names, through this
// binary's own system calls below (which the code under test calls in place of the C library's).
// Set only while no other thread of the test makes these calls.
struct TFaults {
  std::string readRefused;     // reading this file fails with EIO
  std::string syncRefused;     // fdatasync of this file fails with EIO
  std::string renameRefused;   // renaming this file fails with EPERM
  std::string replacedAtOpen;  // opened for writing: another file is first renamed over it, once
  std::string removedAtOpen;   // opened: first removed, once
  std::string removedAtLock;   // locked: first removed, once
};
TFaults faults;
std::atomic<bool> faultsArmed{false};

std::string PathOf(int fd) {
  char link[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// The fault for `path` when one is armed for it: the fault's path is then cleared when `once`. Each call
// below asks faultsArmed first, so that a test without faults costs no more than a load.
bool Faulty(std::string& fault, const std::string& path, bool once) {
  if (fault.empty() || fault != path) return false;
  if (once) fault.clear();
  return true;
}

template <typename TFunction>
TFunction* Next(const char* name) {
  return reinterpret_cast<TFunction*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace hibarune::test

using hibarune::test::faults;
using hibarune::test::faultsArmed;
using hibarune::test::Faulty;
using hibarune::test::Next;
using hibarune::test::PathOf;

extern "C" int fdatasync(int fd) {
  if (faultsArmed.load() && Faulty(faults.syncRefused, PathOf(fd), false)) {
    errno = EIO;
    return -1;
  }
  static const auto next = Next<int(int)>("fdatasync");
  return next(fd);
}

extern "C" ssize_t pread(int fd, void* data, size_t size, off_t at) {
  if (faultsArmed.load() && Faulty(faults.readRefused, PathOf(fd), false)) {
    errno = EIO;
    return -1;
  }
  static const auto next = Next<ssize_t(int, void*, size_t, off_t)>("pread");
  return next(fd, data, size, at);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (faultsArmed.load() && Faulty(faults.renameRefused, from, false)) {
    errno = EPERM;
    return -1;
  }
  static const auto next = Next<int(const char*, const char*)>("rename");
  return next(from, to);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
  if (faultsArmed.load() && Faulty(faults.renameRefused, from, false)) {
    errno = EPERM;
    return -1;
  }
  static const auto next = Next<int(int, const char*, int, const char*, unsigned)>("renameat2");
  return next(fromDir, from, toDir, to, flags);
}

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (faultsArmed.load()) {
    if ((flags & O_ACCMODE) == O_RDWR && Faulty(faults.replacedAtOpen, path, true)) {
      std::ofstream(std::string(path) + ".other", std::ios::binary) << "another file";
      ::rename((std::string(path) + ".other").c_str(), path);
    }
    if (Faulty(faults.removedAtOpen, path, true)) ::unlink(path);
  }
  static const auto next = Next<int(const char*, int, ...)>("open");
  return next(path, flags, mode);
}

extern "C" int flock(int fd, int operation) noexcept {
  if (faultsArmed.load()) {
    if (const std::string path = PathOf(fd); Faulty(faults.removedAtLock, path, true)) ::unlink(path.c_str());
  }
  static const auto next = Next<int(int, int)>("flock");
  return next(fd, operation);
}

namespace hibarune::test {
namespace {

namespace fs = std::filesystem;

// A take's record is there before the take's first file, so that a kill at any moment leaves nothing
// unknown; it knows the file once a crash could leave something of the take in it. Through a hidden
// file that is at once; a take written in place (a folder closed to new files) only at the commit,
// since until then the file still holds an earlier recording, which the next start must not "finish"
// for it.
struct TGuardCase {
  std::string name;
  bool folderClosed;
  friend void PrintTo(const TGuardCase& c, std::ostream* os) { *os << c.name; }
};

// An earlier recording at the take's name that anyone may write, in a folder closed to new files when
// the case says so.
class TakeGuard : public testing::TestWithParam<TGuardCase> {
 protected:
  void SetUp() override {
    if (GetParam().folderClosed) {
      if (const std::string why = CannotBeNobody(); !why.empty()) GTEST_SKIP() << "cannot act as nobody: " << why;
    }
    std::ofstream(path_, std::ios::binary) << "an earlier recording";
    ::chmod(path_.c_str(), 0666);
    if (GetParam().folderClosed) ::chmod(dir_.Path().c_str(), 0555);
  }

  TTempDir dir_;
  const std::string path_ = (fs::path(dir_.Path()) / "take.ogg").string();
};

TEST_P(TakeGuard, TheRecordCoversTheTakeAndNothingBeforeIt) {
  const TGuardCase& c = GetParam();
  std::unique_ptr<TFileStream> stream;
  const std::string folder = TakeStateFolder();
  {
    TTakeGuard guard(path_);
    RunAsOrdinaryUser(c.folderClosed,
                      [&] { stream = std::make_unique<TFileStream>(path_, TFileStream::TCreation::ReplaceOnCommit); });
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->HiddenName().empty(), c.folderClosed) << stream->HiddenName();
    stream->Write("header", 6);
    guard.Opened(*stream);
    ASSERT_EQ(TakeRecordPaths(folder).size(), 1u) << "the record is made before the file";
    stream->Commit();
    guard.Committed();
    EXPECT_EQ(TakeRecordPaths(folder).size(), 1u) << "a committed take that a crash would leave unfinished";
  }
  EXPECT_TRUE(TakeRecordPaths(folder).empty()) << "a take that ended normally leaves its record behind";
  stream->Close();
  ::chmod(dir_.Path().c_str(), 0755);
}

TEST_P(TakeGuard, AKillBeforeTheCommitLeavesTheEarlierRecordingAsItWas) {
  const TGuardCase& c = GetParam();
  const std::vector<std::uint8_t> earlier = ReadFileBytes(path_);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* guard = new TTakeGuard(path_);
    TFileStream* stream = nullptr;
    RunAsOrdinaryUser(c.folderClosed,
                      [&] { stream = new TFileStream(path_, TFileStream::TCreation::ReplaceOnCommit); });
    guard->Opened(*stream);
    stream->Write("OggS", 4);
    ::_exit(0);  // as a kill would end it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir_.Path().c_str(), 0755);
  ASSERT_EQ(TakeRecordPaths(TakeStateFolder()).size(), 1u);
  EXPECT_EQ(RecoveryText(RecoverTakes(TakeStateFolder())), QString());
  EXPECT_EQ(ReadFileBytes(path_), earlier);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1) << "no hidden file stays";
  EXPECT_TRUE(TakeRecordPaths(TakeStateFolder()).empty());
}

INSTANTIATE_TEST_SUITE_P(Files, TakeGuard,
                         testing::Values(TGuardCase{"through_a_hidden_file", false}, TGuardCase{"in_place", true}),
                         [](const testing::TestParamInfo<TGuardCase>& info) { return info.param.name; });

// A recorder killed after its last page but before its record went leaves a whole file: the next start
// has nothing to finish and nothing to tell, and the file stays as it is.
TEST(RecoverTakes, AWholeTakeLeftWithItsRecordIsNeitherTouchedNorTold) {
  TMemoryStream take;
  {
    TOggVorbisEncoder encoder;
    encoder.BeginEncode(2, 44100, 16, 0.5f);
    encoder.WriteHeader(take);
    const std::vector<std::uint8_t> second(44100 * 4, 0);
    encoder.AddData(second.data(), static_cast<std::uint32_t>(second.size()));
    encoder.EndEncode();
    encoder.WritePages(take);
  }
  TTempDir dir;
  const std::string path = (fs::path(dir.Path()) / "take.ogg").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* guard = new TTakeGuard(path);
    auto* stream = new TFileStream(path, TFileStream::TCreation::ReplaceOnCommit);
    guard->Opened(*stream);
    stream->Write(take.Bytes().data(), take.Bytes().size());
    stream->Commit();
    guard->Committed();
    guard->Written();
    ::_exit(0);  // as a kill would end it: no destructor, the record stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(TakeRecordPaths(TakeStateFolder()).size(), 1u);
  EXPECT_EQ(RecoveryText(RecoverTakes(TakeStateFolder())), QString());
  EXPECT_EQ(ReadFileBytes(path), take.Bytes());
  EXPECT_TRUE(TakeRecordPaths(TakeStateFolder()).empty());
}

// ---- The decision over a killed take, from plain facts ----

// A take killed mid-way in this boot, its file where it was and as the record left it, its stream
// repairable with a second of sound: each case changes what makes it the case.
TRecoveryFacts KilledTake() {
  TRecoveryFacts f;
  f.record.path = "/music/take.ogg";
  f.record.committed = true;
  f.record.device = 1;
  f.record.inode = 42;
  f.record.progressKnown = true;
  f.record.size = 10000;
  f.record.modified = {1000, 5};
  f.record.syncedSize = 6000;
  f.file.where = "/music/take.ogg";
  f.file.size = 10000;
  f.file.modified = {1000, 5};
  f.sameBoot = true;
  f.bootTime = {2000, 0};
  f.scan.verdict = TOggScan::TVerdict::Repairable;
  f.scan.audio = true;
  f.scan.granule = 44100;
  f.scan.rate = 44100;
  f.scan.finishedSize = 9000;
  return f;
}

struct TDecisionCase {
  std::string name;
  void (*change)(TRecoveryFacts&);
  TRecoveryAction action;
  std::int64_t damageFrom;  // as ChangedSince finds it; -1: not looked at
  friend void PrintTo(const TDecisionCase& c, std::ostream* os) { *os << c.name; }
};

class RecoveryDecision : public testing::TestWithParam<TDecisionCase> {};

TEST_P(RecoveryDecision, FollowsTheFacts) {
  const TDecisionCase& c = GetParam();
  TRecoveryFacts facts = KilledTake();
  c.change(facts);
  EXPECT_EQ(static_cast<int>(DecideRecovery(facts).action), static_cast<int>(c.action)) << DecideRecovery(facts).why;
  if (c.damageFrom >= 0) {
    std::int64_t damageFrom = -1;
    EXPECT_EQ(ChangedSince(facts.record, facts.file, facts.sameBoot, facts.bootTime, damageFrom), "");
    EXPECT_EQ(damageFrom, c.damageFrom);
  }
}

using A = TRecoveryAction;
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryDecision,
    testing::Values(
        TDecisionCase{"killed_mid_take", [](TRecoveryFacts&) {}, A::Finish, 10000},
        // Moved while recording (the record followed it) or renamed after the kill: found by its identity.
        TDecisionCase{"found_under_another_name",
                      [](TRecoveryFacts& f) {
                        f.record.movedTo = "/elsewhere/kept.ogg";
                        f.file.where = "/elsewhere/kept.ogg";
                      },
                      A::Finish, 10000},
        TDecisionCase{"found_nowhere", [](TRecoveryFacts& f) { f.file.where.clear(); }, A::NotFound, -1},
        TDecisionCase{"saved_over",
                      [](TRecoveryFacts& f) {
                        f.file.where.clear();
                        f.file.replaced = true;
                      },
                      A::Forget, -1},
        // Moved away while recording, then another file took the old name: the take is still lost.
        TDecisionCase{"moved_away_and_its_name_taken",
                      [](TRecoveryFacts& f) {
                        f.record.movedTo = "/elsewhere/kept.ogg";
                        f.file.where.clear();
                        f.file.replaced = true;
                      },
                      A::NotFound, -1},
        TDecisionCase{"held_by_another_program", [](TRecoveryFacts& f) { f.file.held = true; }, A::KeepForLater, -1},
        TDecisionCase{"cannot_be_opened", [](TRecoveryFacts& f) { f.file.openFailure = "x: Permission denied"; },
                      A::CannotOpen, -1},
        // Killed between the record and the file's identity in it.
        TDecisionCase{"killed_making_its_file", [](TRecoveryFacts& f) { f.record.inode = 0; }, A::RemoveOrphans, -1},
        // An earlier start finished it and was killed before it removed the record: its own work, told.
        TDecisionCase{"finished_by_a_start_killed_before_the_record_went",
                      [](TRecoveryFacts& f) {
                        f.record.finishedSize = 9000;
                        f.file.size = 9000;
                        f.file.modified = {1500, 0};
                        f.scan.verdict = TOggScan::TVerdict::Whole;
                      },
                      A::Finished, -1},
        // ... killed in the middle of finishing: the page rewritten, the file not yet cut.
        TDecisionCase{"finishing_killed_between_its_steps",
                      [](TRecoveryFacts& f) {
                        f.record.finishedSize = 9000;
                        f.file.modified = {1500, 0};
                      },
                      A::Finish, 9000},
        // Whole, whatever its size and time say (a start whose record could not go finished it): no
        // "changed since".
        TDecisionCase{"whole_after_all",
                      [](TRecoveryFacts& f) {
                        f.file.size = 9000;
                        f.file.modified = {1500, 0};
                        f.scan.verdict = TOggScan::TVerdict::Whole;
                      },
                      A::Forget, -1},
        TDecisionCase{"whole_under_its_hidden_name",
                      [](TRecoveryFacts& f) {
                        f.file.hidden = true;
                        f.scan.verdict = TOggScan::TVerdict::Whole;
                      },
                      A::Finished, -1},
        TDecisionCase{"dealt_with_but_not_removed", [](TRecoveryFacts& f) { f.record.dealtWith = true; }, A::Forget,
                      -1},
        TDecisionCase{"appended_to_since",
                      [](TRecoveryFacts& f) {
                        f.file.size = 10003;
                        f.file.modified = {1500, 0};
                      },
                      A::Changed, -1},
        TDecisionCase{"killed_during_a_write",
                      [](TRecoveryFacts& f) {
                        f.record.writing = true;
                        f.file.size = 10400;
                        f.file.modified = {1001, 0};
                      },
                      A::Finish, 10000},
        TDecisionCase{"cut_shorter_after_a_kill_during_a_write",
                      [](TRecoveryFacts& f) {
                        f.record.writing = true;
                        f.file.size = 9000;
                      },
                      A::Changed, -1},
        TDecisionCase{"appended_to_after_a_finishing_was_killed",
                      [](TRecoveryFacts& f) {
                        f.record.finishedSize = 9000;
                        f.file.size = 10003;
                      },
                      A::Changed, -1},
        // Killed before any sound was written: nothing worth a file.
        TDecisionCase{"headers_only", [](TRecoveryFacts& f) { f.scan.audio = false; }, A::Remove, 10000},
        TDecisionCase{"no_sample_yet", [](TRecoveryFacts& f) { f.scan.granule = 0; }, A::Remove, 10000},
        TDecisionCase{"headers_incomplete",
                      [](TRecoveryFacts& f) {
                        f.file.hidden = true;
                        f.scan.verdict = TOggScan::TVerdict::NoHeaders;
                      },
                      A::Remove, 10000},
        TDecisionCase{"damaged_before_the_kill",
                      [](TRecoveryFacts& f) { f.scan.verdict = TOggScan::TVerdict::Damaged; }, A::CannotFinish, -1},
        // After a reboot only the synced size is known: the file may be longer, never shorter, and was
        // not touched since the boot.
        TDecisionCase{"after_a_reboot_longer_than_synced",
                      [](TRecoveryFacts& f) {
                        f.sameBoot = false;
                        f.record.progressKnown = false;
                      },
                      A::Finish, 6000},
        TDecisionCase{"after_a_reboot_shorter_than_synced",
                      [](TRecoveryFacts& f) {
                        f.sameBoot = false;
                        f.file.size = 5000;
                      },
                      A::Changed, -1},
        TDecisionCase{"after_a_reboot_modified_since_the_boot",
                      [](TRecoveryFacts& f) {
                        f.sameBoot = false;
                        f.file.modified = {2500, 0};
                      },
                      A::Changed, -1}),
    [](const testing::TestParamInfo<TDecisionCase>& info) { return info.param.name; });

// ---- Killed takes on real files ----

std::vector<std::uint8_t> EncodedSeconds(int seconds, std::size_t& header) {
  TMemoryStream take;
  TOggVorbisEncoder encoder;
  encoder.BeginEncode(2, 44100, 16, 0.5f);
  encoder.WriteHeader(take);
  header = take.Bytes().size();
  std::vector<std::uint8_t> sound(44100 * 4);
  for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
  for (int s = 0; s < seconds; ++s) encoder.AddData(sound.data(), static_cast<std::uint32_t>(sound.size()));
  encoder.EndEncode();
  encoder.WritePages(take);
  return take.Bytes();
}

// The lengths of the pages of an Ogg stream, in order.
std::vector<std::size_t> PageLengths(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::size_t> lengths;
  for (std::size_t at = 0; at + 27 <= bytes.size();) {
    std::size_t length = 27 + bytes[at + 26];
    for (std::size_t i = 0; i < bytes[at + 26]; ++i) length += bytes[at + 27 + i];
    lengths.push_back(length);
    at += length;
  }
  return lengths;
}

// A recorder's take killed at a chosen step: the header pages, then every page of sound but the last,
// which has the end mark.
// BeforeTheCommit: sound under the hidden name, as a power cut can leave it when the pages reached
// the disk and the rename did not.
enum class TKilledAt { MakingItsFile, AfterTheHeader, BeforeTheCommit, MidTake };

struct TKilled {
  std::vector<std::uint8_t> written;  // what the take's file holds
};

TKilled KillATake(const std::string& path, TKilledAt at, const std::string& movedTo = {}) {
  std::size_t header = 0;
  const std::vector<std::uint8_t> whole = EncodedSeconds(2, header);
  const std::size_t cut = whole.size() - PageLengths(whole).back();
  TKilled killed;
  killed.written.assign(whole.begin(),
                        whole.begin() + static_cast<std::ptrdiff_t>(at == TKilledAt::AfterTheHeader ? header : cut));
  const pid_t child = ::fork();
  if (child == 0) {
    auto* guard = new TTakeGuard(path);
    auto* stream = new TFileStream(path, TFileStream::TCreation::ReplaceOnCommit);
    if (at == TKilledAt::MakingItsFile) ::_exit(0);
    guard->Opened(*stream);
    stream->Write(whole.data(), header);
    if (at == TKilledAt::BeforeTheCommit) {
      guard->Writing();
      stream->Write(whole.data() + header, cut - header);
      guard->Written();
      ::_exit(0);
    }
    stream->Commit();
    guard->Committed();
    if (at == TKilledAt::AfterTheHeader) ::_exit(0);
    guard->Writing();
    stream->Write(whole.data() + header, cut - header);
    guard->Written();
    if (!movedTo.empty()) {
      // Moved while recording; the window's next tick writes on.
      ::rename(path.c_str(), movedTo.c_str());
      guard->Writing();
      guard->Written();
    }
    ::_exit(0);  // as a kill would end it: no destructor, the record stays
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return killed;
}

// The file is a whole Ogg Vorbis stream with all the sound the take had.
std::string WholeTake(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return path + ": " + std::strerror(errno);
  const TOggScan scan = ScanOggStream(fd, 0);
  ::close(fd);
  if (scan.verdict != TOggScan::TVerdict::Whole) return "not whole: " + scan.why;
  if (scan.granule < 44100) return "only " + std::to_string(scan.granule) + " samples";
  return {};
}

class KilledTake : public testing::Test {
 protected:
  TTempDir dir_;
  std::string Path(const std::string& name) const { return (fs::path(dir_.Path()) / name).string(); }
  std::vector<std::string> Records() const { return TakeRecordPaths(TakeStateFolder()); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.Path()))
      if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), dir_.Path()).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The hidden file the take left in the folder; empty when none.
  std::string HiddenFile() const {
    for (const std::string& name : Files())
      if (name.rfind(".hbr-", 0) == 0) return Path(name);
    return {};
  }
  // `fault` armed for `path` until the test ends.
  static void Arm(std::string TFaults::*fault, const std::string& path) {
    faults.*fault = path;
    faultsArmed = true;
  }
  void TearDown() override {
    faultsArmed = false;
    faults = {};
    for (const std::string& record : Records()) fs::remove(record);
  }
};

// A take moved or renamed while recording or before the next start, or linked under another name, is
// found by its identity and finished where it is now; one found nowhere is said to be so.
struct TMovedCase {
  std::string name;
  bool movedWhileRecording;  // to elsewhere/kept.ogg, with the record told
  void (*afterTheKill)(const fs::path& dir);
  std::string finishedAt;  // empty: found nowhere
  friend void PrintTo(const TMovedCase& c, std::ostream* os) { *os << c.name; }
};

class MovedTake : public KilledTake, public testing::WithParamInterface<TMovedCase> {};

TEST_P(MovedTake, IsFinishedWhereItIsNow) {
  const TMovedCase& c = GetParam();
  fs::create_directories(Path("elsewhere"));
  KillATake(Path("take.ogg"), TKilledAt::MidTake, c.movedWhileRecording ? Path("elsewhere/kept.ogg") : "");
  ASSERT_EQ(Records().size(), 1u);
  c.afterTheKill(dir_.Path());
  const QString told = RecoveryText(RecoverTakes(TakeStateFolder()));
  if (c.finishedAt.empty()) {
    EXPECT_TRUE(told.contains(QStringLiteral("見つからないため、修復できませんでした。"))) << told.toStdString();
  } else {
    EXPECT_EQ(WholeTake(Path(c.finishedAt)), "");
    EXPECT_TRUE(told.contains(QString::fromStdString(Path(c.finishedAt)))) << told.toStdString();
    EXPECT_TRUE(told.contains(QStringLiteral("修復しました"))) << told.toStdString();
  }
  EXPECT_TRUE(Records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MovedTake,
    testing::Values(TMovedCase{"moved_while_recording", true, [](const fs::path&) {}, "elsewhere/kept.ogg"},
                    TMovedCase{"renamed_after_the_kill", false,
                               [](const fs::path& d) { fs::rename(d / "take.ogg", d / "renamed.ogg"); }, "renamed.ogg"},
                    TMovedCase{"linked_and_its_name_removed", false,
                               [](const fs::path& d) {
                                 fs::create_hard_link(d / "take.ogg", d / "linked.ogg");
                                 fs::remove(d / "take.ogg");
                               },
                               "linked.ogg"},
                    TMovedCase{"moved_again_after_the_kill", true,
                               [](const fs::path& d) {
                                 fs::create_directories(d / "third");
                                 fs::rename(d / "elsewhere/kept.ogg", d / "third/kept.ogg");
                               },
                               ""}),
    [](const testing::TestParamInfo<TMovedCase>& info) { return info.param.name; });

// A take killed before it held any sound leaves nothing behind: no hidden file, no empty file under a
// new name, no record; an earlier file that the commit had not yet replaced stays.
struct TNothingCase {
  std::string name;
  TKilledAt at;
  bool earlierFile;
  bool told;
  friend void PrintTo(const TNothingCase& c, std::ostream* os) { *os << c.name; }
};

class TakeWithoutSound : public KilledTake, public testing::WithParamInterface<TNothingCase> {};

TEST_P(TakeWithoutSound, LeavesNothingBehind) {
  const TNothingCase& c = GetParam();
  if (c.earlierFile) std::ofstream(Path("take.ogg"), std::ios::binary) << "earlier";
  KillATake(Path("take.ogg"), c.at);
  ASSERT_EQ(Records().size(), 1u);
  const QString told = RecoveryText(RecoverTakes(TakeStateFolder()));
  EXPECT_EQ(Files(), c.earlierFile ? std::vector<std::string>{"take.ogg"} : std::vector<std::string>{});
  if (c.earlierFile) {
    EXPECT_EQ(ReadFileBytes(Path("take.ogg")), (std::vector<std::uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
  }
  if (c.told) {
    EXPECT_TRUE(told.contains(QStringLiteral("削除しました"))) << told.toStdString();
  } else {
    EXPECT_EQ(told, QString());
  }
  EXPECT_TRUE(Records().empty());
}

INSTANTIATE_TEST_SUITE_P(Kills, TakeWithoutSound,
                         testing::Values(TNothingCase{"making_a_new_file", TKilledAt::MakingItsFile, false, false},
                                         TNothingCase{"making_a_file_beside_an_earlier", TKilledAt::MakingItsFile, true,
                                                      false},
                                         TNothingCase{"after_the_header", TKilledAt::AfterTheHeader, false, true}),
                         [](const testing::TestParamInfo<TNothingCase>& info) { return info.param.name; });

// A file that another program holds at the start keeps its record, and a later start finishes it.
TEST_F(KilledTake, HeldByAnotherProgramItIsFinishedAtALaterStart) {
  const TKilled killed = KillATake(Path("take.ogg"), TKilledAt::MidTake);
  {
    const int holder = ::open(Path("take.ogg").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(RecoveryText(RecoverTakes(TakeStateFolder())), QString());
    EXPECT_EQ(ReadFileBytes(Path("take.ogg")), killed.written);
    EXPECT_EQ(Records().size(), 1u) << "kept for a later start";
    ::close(holder);
  }
  EXPECT_TRUE(RecoveryText(RecoverTakes(TakeStateFolder())).contains(QStringLiteral("修復しました")));
  EXPECT_EQ(WholeTake(Path("take.ogg")), "");
  EXPECT_TRUE(Records().empty());
}

// A start that finished the take and was killed before it removed the record: the next start knows the
// file for its own work and tells what it made, once, instead of calling it changed.
TEST_F(KilledTake, AFinishingStartKilledBeforeTheRecordWentIsToldAsFinished) {
  KillATake(Path("take.ogg"), TKilledAt::MidTake);
  ASSERT_EQ(Records().size(), 1u);
  {
    TStoredTake stored(Records()[0]);
    ASSERT_EQ(stored.State(), TStoredTake::TState::Claimed);
    const int fd = ::open(Path("take.ogg").c_str(), O_RDWR);
    const TOggScan scan = ScanOggStream(fd, stored.Facts().size);
    ASSERT_EQ(scan.verdict, TOggScan::TVerdict::Repairable) << scan.why;
    ASSERT_TRUE(stored.Finishing(scan.finishedSize));
    ASSERT_EQ(FinishOggStream(fd, scan), "");
    ::close(fd);
  }
  const QString told = RecoveryText(RecoverTakes(TakeStateFolder()));
  EXPECT_TRUE(told.contains(QStringLiteral("修復しました"))) << told.toStdString();
  EXPECT_FALSE(told.contains(QStringLiteral("変更されている"))) << told.toStdString();
  EXPECT_EQ(WholeTake(Path("take.ogg")), "");
  EXPECT_TRUE(Records().empty());
}

// A record that cannot be removed (its folder on a read-only file system) is told of once, with the
// take it belonged to; later starts say nothing of it.
TEST_F(KilledTake, ARecordThatCannotBeRemovedIsToldOnce) {
  KillATake(Path("take.ogg"), TKilledAt::MidTake);
  const std::string folder = TakeStateFolder();
  const TReadOnlyFolder readOnly(folder);
  if (!readOnly.CannotBind().empty()) GTEST_SKIP() << "cannot bind-mount the state folder: " << readOnly.CannotBind();
  ASSERT_EQ(readOnly.CannotRemount(), "");
  const QString first = RecoveryText(RecoverTakes(folder));
  EXPECT_TRUE(first.contains(QStringLiteral("修復しました"))) << first.toStdString();
  EXPECT_TRUE(first.contains(QStringLiteral("を削除できませんでした。"))) << first.toStdString();
  EXPECT_EQ(WholeTake(Path("take.ogg")), "");
  EXPECT_EQ(RecoveryText(RecoverTakes(folder)), QString()) << "told again at the next start";
  EXPECT_EQ(WholeTake(Path("take.ogg")), "");
}

// Sound under the hidden name gets the take's name when that is free (nothing there, or the
// placeholder made for it), else a name beside it; an earlier file keeps every byte.
struct TUncommittedCase {
  std::string name;
  bool earlierFile;
  bool placeholderRemoved;  // after the kill: the empty file that held the take's name
  std::string finishedAt;
  friend void PrintTo(const TUncommittedCase& c, std::ostream* os) { *os << c.name; }
};

class UncommittedTake : public KilledTake, public testing::WithParamInterface<TUncommittedCase> {};

TEST_P(UncommittedTake, GetsAFreeName) {
  const TUncommittedCase& c = GetParam();
  if (c.earlierFile) std::ofstream(Path("take.ogg"), std::ios::binary) << "earlier";
  KillATake(Path("take.ogg"), TKilledAt::BeforeTheCommit);
  if (c.placeholderRemoved) {
    ASSERT_EQ(FileSize(Path("take.ogg")), 0);
    fs::remove(Path("take.ogg"));
  }
  const QString told = RecoveryText(RecoverTakes(TakeStateFolder()));
  EXPECT_EQ(WholeTake(Path(c.finishedAt)), "");
  EXPECT_TRUE(told.contains(QStringLiteral("修復しました"))) << told.toStdString();
  if (c.earlierFile) {
    EXPECT_EQ(ReadFileBytes(Path("take.ogg")), (std::vector<std::uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    EXPECT_TRUE(told.contains(QString::fromStdString(Path(c.finishedAt) + " という名前で保存しました")))
        << told.toStdString();
  }
  std::vector<std::string> expected{c.finishedAt};
  if (c.earlierFile) expected.push_back("take.ogg");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected) << "no hidden file stays";
  EXPECT_TRUE(Records().empty());
}

INSTANTIATE_TEST_SUITE_P(Names, UncommittedTake,
                         testing::Values(TUncommittedCase{"name_free", false, false, "take.ogg"},
                                         TUncommittedCase{"placeholder_removed", false, true, "take.ogg"},
                                         TUncommittedCase{"name_taken", true, false, "take-recovered.ogg"}),
                         [](const testing::TestParamInfo<TUncommittedCase>& info) { return info.param.name; });

// Finished under its hidden name, it keeps that name when none can be given: the user is told where
// the take is, and why.
struct TUnnamedCase {
  std::string name;
  bool renamesRefused;
  int namesTaken;     // beside the take's own: take-recovered.ogg, take-recovered-2.ogg, ...
  std::string cause;  // how the cause line begins
  friend void PrintTo(const TUnnamedCase& c, std::ostream* os) { *os << c.name; }
};

class UnnamedTake : public KilledTake, public testing::WithParamInterface<TUnnamedCase> {};

TEST_P(UnnamedTake, KeepsItsHiddenNameAndSaysWhere) {
  const TUnnamedCase& c = GetParam();
  std::ofstream(Path("take.ogg"), std::ios::binary) << "earlier";
  for (int n = 1; n <= c.namesTaken; ++n)
    std::ofstream(Path("take-recovered" + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".ogg")) << n;
  KillATake(Path("take.ogg"), TKilledAt::BeforeTheCommit);
  const std::string hidden = HiddenFile();
  ASSERT_NE(hidden, "");
  if (c.renamesRefused) Arm(&TFaults::renameRefused, hidden);
  const QString told = RecoveryText(RecoverTakes(TakeStateFolder()));
  EXPECT_TRUE(told.contains(QString::fromStdString("名前を付けられませんでした。録音は " + hidden + " にあります。")))
      << told.toStdString();
  EXPECT_TRUE(told.contains(QString::fromStdString("\n" + c.cause))) << told.toStdString();
  EXPECT_EQ(WholeTake(hidden), "") << "finished all the same";
  EXPECT_EQ(ReadFileBytes(Path("take.ogg")), (std::vector<std::uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
  EXPECT_EQ(Files().size(), static_cast<std::size_t>(2 + c.namesTaken));
  EXPECT_TRUE(Records().empty());
}

INSTANTIATE_TEST_SUITE_P(Names, UnnamedTake,
                         testing::Values(TUnnamedCase{"renames_refused", true, 0,
                                                      std::string("rename: ") + std::strerror(EPERM)},
                                         TUnnamedCase{"every_name_beside_taken", false, 99, "no free name beside "}),
                         [](const testing::TestParamInfo<TUnnamedCase>& info) { return info.param.name; });

// A disk that fails the take, as it is read or as the finished take is forced to it: the user hears
// that it could not be finished, with the system's reason; a take that could not be read is not
// touched.
struct TDiskErrorCase {
  std::string name;
  std::string TFaults::*fault;
  std::string call;
  friend void PrintTo(const TDiskErrorCase& c, std::ostream* os) { *os << c.name; }
};

class TakeOnAFailingDisk : public KilledTake, public testing::WithParamInterface<TDiskErrorCase> {};

TEST_P(TakeOnAFailingDisk, CannotBeFinishedAndIsToldWhy) {
  const TKilled killed = KillATake(Path("take.ogg"), TKilledAt::MidTake);
  Arm(GetParam().fault, Path("take.ogg"));
  const QString told = RecoveryText(RecoverTakes(TakeStateFolder()));
  EXPECT_TRUE(told.contains(QStringLiteral("修復できませんでした。"))) << told.toStdString();
  EXPECT_TRUE(told.endsWith(QString::fromStdString("\n" + GetParam().call + ": " + std::strerror(EIO))))
      << told.toStdString();
  if (GetParam().fault == &TFaults::readRefused) {
    EXPECT_EQ(ReadFileBytes(Path("take.ogg")), killed.written);
  }
  EXPECT_TRUE(Records().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, TakeOnAFailingDisk,
                         testing::Values(TDiskErrorCase{"read", &TFaults::readRefused, "read"},
                                         TDiskErrorCase{"sync", &TFaults::syncRefused, "fdatasync"}),
                         [](const testing::TestParamInfo<TDiskErrorCase>& info) { return info.param.name; });

// One that cannot force the record's word that the take is being finished costs nothing but that
// word: the take is finished and told.
TEST_F(KilledTake, ARecordThatCannotSayItIsBeingFinishedCostsNothingElse) {
  KillATake(Path("take.ogg"), TKilledAt::MidTake);
  ASSERT_EQ(Records().size(), 1u);
  Arm(&TFaults::syncRefused, Records()[0]);
  const QString told = RecoveryText(RecoverTakes(TakeStateFolder()));
  EXPECT_TRUE(told.contains(QStringLiteral("修復しました"))) << told.toStdString();
  EXPECT_EQ(WholeTake(Path("take.ogg")), "");
  EXPECT_TRUE(Records().empty());
}

// Another file renamed over the take between the look for it and its opening is not the take: it
// keeps every byte, and the take is said to be found nowhere.
TEST_F(KilledTake, AFileReplacedBeforeItIsOpenedIsNotTouched) {
  KillATake(Path("take.ogg"), TKilledAt::MidTake);
  Arm(&TFaults::replacedAtOpen, Path("take.ogg"));
  const QString told = RecoveryText(RecoverTakes(TakeStateFolder()));
  EXPECT_TRUE(told.contains(QStringLiteral("見つからないため、修復できませんでした。"))) << told.toStdString();
  EXPECT_EQ(ReadFileBytes(Path("take.ogg")),
            (std::vector<std::uint8_t>{'a', 'n', 'o', 't', 'h', 'e', 'r', ' ', 'f', 'i', 'l', 'e'}));
  EXPECT_TRUE(Records().empty());
}

// A record that another start removes, before this one opens it or once it is open but not yet
// locked, was dealt with by that start: this one says nothing and leaves the take to it.
struct TRemovedCase {
  std::string name;
  std::string TFaults::*removed;
  friend void PrintTo(const TRemovedCase& c, std::ostream* os) { *os << c.name; }
};

class RemovedRecord : public KilledTake, public testing::WithParamInterface<TRemovedCase> {};

TEST_P(RemovedRecord, IsPassedBy) {
  const TKilled killed = KillATake(Path("take.ogg"), TKilledAt::MidTake);
  ASSERT_EQ(Records().size(), 1u);
  Arm(GetParam().removed, Records()[0]);
  EXPECT_EQ(RecoveryText(RecoverTakes(TakeStateFolder())), QString());
  EXPECT_EQ(ReadFileBytes(Path("take.ogg")), killed.written);
  EXPECT_TRUE(Records().empty());
}

INSTANTIATE_TEST_SUITE_P(Moments, RemovedRecord,
                         testing::Values(TRemovedCase{"before_the_open", &TFaults::removedAtOpen},
                                         TRemovedCase{"before_the_lock", &TFaults::removedAtLock}),
                         [](const testing::TestParamInfo<TRemovedCase>& info) { return info.param.name; });

// A take damaged before the point where a kill could have damaged it is not a kill's doing: the user
// hears that it could not be finished, and not a byte changes. A record that cannot be read goes.
TEST_F(KilledTake, WhatCannotBeFinishedIsToldAndLeftAsItIs) {
  const TKilled killed = KillATake(Path("take.ogg"), TKilledAt::MidTake);
  std::vector<std::uint8_t> damaged = killed.written;
  damaged[damaged.size() / 2] ^= 0xff;
  {
    // In place: the record vouches for the file's size and time, which a rewrite keeps the same.
    struct stat st;
    ASSERT_EQ(::stat(Path("take.ogg").c_str(), &st), 0);
    std::fstream(Path("take.ogg"), std::ios::binary | std::ios::in | std::ios::out)
        .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("take.ogg").c_str(), times, 0), 0);
  }
  const std::string unreadable = TakeStateFolder() + "/take-1-2-0.rec";
  std::ofstream(unreadable) << "HBRTAKE1 and then nothing";
  const QString told = RecoveryText(RecoverTakes(TakeStateFolder()));
  EXPECT_TRUE(told.contains(QStringLiteral("修復できませんでした。"))) << told.toStdString();
  EXPECT_EQ(told.count(QStringLiteral("前回の録音")), 1) << told.toStdString();
  EXPECT_EQ(ReadFileBytes(Path("take.ogg")), damaged);
  EXPECT_TRUE(Records().empty());
}

// A take that cannot be opened for finishing (its folder on a read-only file system) is told, with the
// system's reason, and left as it is.
TEST_F(KilledTake, OneThatCannotBeOpenedIsToldWhy) {
  const TKilled killed = KillATake(Path("take.ogg"), TKilledAt::MidTake);
  {
    const TReadOnlyFolder readOnly(dir_.Path().string());
    if (!readOnly.CannotBind().empty())
      GTEST_SKIP() << "cannot bind-mount the take's folder: " << readOnly.CannotBind();
    ASSERT_EQ(readOnly.CannotRemount(), "");
    const QString told = RecoveryText(RecoverTakes(TakeStateFolder()));
    EXPECT_TRUE(told.contains(QStringLiteral("修復できませんでした。"))) << told.toStdString();
    EXPECT_TRUE(told.contains(QString::fromUtf8(std::strerror(EROFS)))) << told.toStdString();
  }
  EXPECT_EQ(ReadFileBytes(Path("take.ogg")), killed.written);
}

}  // namespace
}  // namespace hibarune::test
