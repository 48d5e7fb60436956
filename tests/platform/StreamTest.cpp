// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/Exception.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

namespace fs = std::filesystem;

// Exercises the file stream against real files, links, pipes and devices, and the memory stream on
// its own. The fixture gives each test an empty folder, so counting the folder's entries shows
// whether a stream left anything behind. Most tests follow one path: create with ReplaceOnCommit,
// write, Commit, write on, then read the file back by its name and not through the stream. The
// parameterized part runs that path over a table of targets, first without Commit and then with
// it. Failures are checked by exception type, by the sentence for the user and by the system's
// reason.
class FileStream : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::path(testing::TempDir()) / ("hibarune_stream_" + std::to_string(getpid()));
    // Process ids come round again, so a folder left by a run that was killed could bear this
    // name. Its files would upset the tests that count entries.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(FileStream, CreatesAnewAndReadsBackWhatWasWritten) {
  const std::string path = Path("a.ogg");
  // The temporary ofstream is destroyed at the end of the statement, so the text is in the file
  // before the stream opens it.
  std::ofstream(path) << "old content that must go";
  TFileStream stream(path);
  EXPECT_EQ(stream.Size(), 0);
  stream.Write("hello ", 6);
  stream.Write("world", 5);
  EXPECT_EQ(stream.Size(), 11);
  EXPECT_EQ(stream.Position(), 11);
  // Reading and writing share one position. From 6, a request for 16 bytes meets the end at 11 and
  // returns 11 - 6 = 5; the zeroed buffer supplies the terminator for the string comparison.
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

// Counts names starting with a dot too, so the hidden file of an uncommitted stream shows up here.
// Only "." and ".." are left out by the iterator.
std::size_t Entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST_F(FileStream, ReplacingOnCommitTouchesAnEarlierFileOnlyAtTheCommit) {
  const std::string path = Path("earlier.ogg");
  std::ofstream(path) << "earlier recording";
  // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so the check after
  // Commit can tell a mode carried over from a default one.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  {
    // The inner block ends this stream without a Commit, which is the case under test. It also
    // releases the name, without which the second stream below could not be created.
    TFileStream abandoned(path, TFileStream::TCreation::ReplaceOnCommit);
    abandoned.Write("never", 5);
    EXPECT_EQ(Text(path), "earlier recording");
    // The name is taken meanwhile, as by a file created without sharing.
    EXPECT_THROW((TFileStream{path, TFileStream::TCreation::ReplaceOnCommit}), EFCreateError);
    // The plain creation mode empties the file it opens, so it must be refused as well, or the
    // earlier recording would be lost here.
    EXPECT_THROW(TFileStream{path}, EFCreateError);
  }
  EXPECT_EQ(Text(path), "earlier recording");
  // One entry means the earlier file alone: the hidden file went with the abandoned stream.
  EXPECT_EQ(Entries(dir_), 1u);

  TFileStream stream(path, TFileStream::TCreation::ReplaceOnCommit);
  stream.Write("new", 3);
  EXPECT_TRUE(stream.AtItsName());
  stream.Commit();
  // After Commit the stream goes on in the file now at the name. The text is read back before
  // Close, so both writes, "new" and " take", must have reached the file by then.
  stream.Write(" take", 5);
  EXPECT_EQ(Text(path), "new take");
  EXPECT_EQ(Entries(dir_), 1u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The replacement file must be locked in its turn; a lock held only on the file it replaced
  // would let a second recorder in.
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

// Renaming a new file onto the link's own path would turn the link into a plain file and leave the
// real one with its old content. Commit therefore has to work on the file the link leads to.
TEST_F(FileStream, ALinkKeepsPointingAtTheReplacedFile) {
  const std::string real = Path("real.ogg"), link = Path("link.ogg");
  std::ofstream(real) << "earlier";
  fs::create_symlink(real, link);
  TFileStream stream(link, TFileStream::TCreation::ReplaceOnCommit);
  stream.Write("new", 3);
  stream.Commit();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Text(real), "new");
}

TEST_F(FileStream, AFileGoneFromItsNameIsNoticedAndCanStillBeSaved) {
  const std::string path = Path("take.ogg");
  TFileStream stream(path, TFileStream::TCreation::ReplaceOnCommit);
  stream.Commit();
  stream.Write("every byte", 10);
  // Removing the name does not remove the data while a descriptor is open, so the stream can still
  // write to the file and copy from it.
  fs::remove(path);
  EXPECT_FALSE(stream.AtItsName());
  stream.Write(" so far", 7);
  std::ofstream(Path("saved.ogg")) << "to be replaced";
  // The copy must hold what was written before and after the removal, 10 + 7 = 17 bytes, and
  // replace the content already at the new name.
  stream.SaveCopyAs(Path("saved.ogg"));
  EXPECT_EQ(Text(Path("saved.ogg")), "every byte so far");
  EXPECT_THROW(stream.SaveCopyAs(Path("missing/saved.ogg")), EFCreateError);
}

TEST_F(FileStream, AFileHeldByAnotherStreamIsNeitherOpenedNorTouched) {
  const std::string path = Path("held.ogg");
  TFileStream holder(path);
  holder.Write("recording", 9);
  try {
    // This constructor would empty the file if it truncated before it had the lock. The size check
    // at the end, still 9 bytes, holds it to taking the lock first.
    TFileStream second(path);
    ADD_FAILURE() << "opened a held file";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "ファイル " + path + " を作成できません");
    // The user can act on this; on "Resource temporarily unavailable" not (the log keeps it).
    EXPECT_EQ(e.Cause(), "このファイルは別の録音で使用中です。");
    // The system's own words are looked for in Call, since Cause carries the sentence for the user
    // instead.
    EXPECT_NE(e.Call().find(std::strerror(EWOULDBLOCK)), std::string::npos) << e.Call();
  }
  EXPECT_EQ(ReadFileBytes(path).size(), 9u);
}

TEST_F(FileStream, PathsThatCannotBeCreatedFailWithTheSystemsReason) {
  fs::create_directory(Path("folder.ogg"));
  // The long name has NAME_MAX - 3 letters plus the 4 of ".ogg", one more than a name may have:
  // with a NAME_MAX of 255 that is 252 + 4 = 256.
  const struct {
    std::string path;
    std::string cause;
  } cases[] = {{Path("folder.ogg"), std::strerror(EISDIR)},
               {Path("no/such/folder/a.ogg"), std::strerror(ENOENT)},
               {Path(std::string(NAME_MAX - 3, 'n') + ".ogg"), std::strerror(ENAMETOOLONG)},
               {"", "ファイル名を指定してください。"}};
  for (const auto& c : cases) {
    // Both creation modes must report the same reason, although ReplaceOnCommit may have to make a
    // hidden file as well.
    for (const auto creation : {TFileStream::TCreation::Empty, TFileStream::TCreation::ReplaceOnCommit}) {
      try {
        TFileStream stream(c.path, creation);
        ADD_FAILURE() << c.path;
      } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()), "ファイル " + c.path + " を作成できません");
        EXPECT_EQ(e.Cause(), c.cause) << c.path;
        EXPECT_NE(e.Call().find(c.path), std::string::npos) << e.Call();
      }
    }
  }
}

// The limit lets 50 of the second 100 bytes in before EFBIG, so the stream has to take those 50
// back and return size and position to 100.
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
      EXPECT_EQ(e.Cause(), "ファイル " + path + ": " + std::strerror(EFBIG));
    }
    EXPECT_EQ(stream.Size(), 100);
    EXPECT_EQ(stream.Position(), 100);
  }
  // The same bytes again, now without the limit, must land at 100 to 199. Had the position stayed
  // at 150 after the failure, the file would end up with 250 bytes instead of 200.
  stream.Write(second.data(), second.size());
  std::vector<std::uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(ReadFileBytes(path), expected);
}

// ---- Where a recording can go ----
//
// Each target is met twice: by a start that is refused after the file was opened (the stream is let
// go without Commit), then by a recording that commits. What a refused start must leave: the earlier
// file byte for byte, no stray file in the folder, nothing sent down a pipe.

enum class TOutcome {
  Recorded,              // Commit puts the new file at the name
  Refused,               // creation fails, naming the system's reason
  FailsAtTheFirstWrite,  // the device takes nothing: Commit's write fails
};

// What a case's build function hands to the test body. An empty path or a descriptor of -1 makes
// the body skip the checks that belong to it; the body closes the descriptors at its end.
struct TScene {
  std::string path;  // what the user typed
  std::string file;  // where the recording lands; empty for a device
  std::string link;  // a link that must stay a link
  int reader = -1;   // the read end of a pipe
  int holder = -1;   // another recorder's lock on the file
};

// One row of the target table. The rows are aggregates filled by position, so a new field must go
// into each of them in the same order.
struct TTargetCase {
  const char* name;
  TOutcome outcome;
  int error;      // Refused, FailsAtTheFirstWrite: the cause is strerror of this
  bool inPlace;   // written without a hidden file beside it
  bool asNobody;  // the user may not write everything (tests usually run as root, whom nothing refuses)
  // Called with the fixture's folder before the body switches user, so it can set up files and
  // modes that the user under test could not.
  std::function<TScene(const fs::path& dir)> build;
  // GoogleTest finds this by argument lookup and prints the case's name in messages instead of the
  // bytes of the struct.
  friend void PrintTo(const TTargetCase& c, std::ostream* os) { *os << c.name; }
};

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Reads until read returns 0 (all writers gone) or -1. The reader is opened with O_NONBLOCK, so an
// empty pipe that still has a writer ends the loop with EAGAIN instead of blocking the test.
std::string Drain(int fd) {
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

// With an error_code the iterator's constructor does not throw: a folder that cannot be opened
// gives the end iterator and counts as 0 entries.
std::size_t EntriesIn(const std::string& folder) {
  std::error_code ignored;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, ignored), fs::directory_iterator()));
}

// symlink_status does not follow a link at the path, so a link counts as present even if it leads
// nowhere.
bool Exists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

class ReplacingStream : public FileStream, public testing::WithParamInterface<TTargetCase> {};

// The scene is built and judged outside RunAsOrdinaryUser, and only the work on the stream runs
// inside it. The state is noted before the first round, so both rounds are compared with the same
// starting point.
TEST_P(ReplacingStream, RecordsOrRefusesAndARefusedStartLeavesEverythingAsItWas) {
  const TTargetCase& c = GetParam();
  if (c.asNobody) {
    if (const std::string why = CannotBeNobody(); !why.empty())
      GTEST_SKIP() << "root cannot act as the user nobody here, so no file is unwritable to it: " << why;
  }
  // Mode 0755 lets the other user pass through the folder. Otherwise a case could be refused with
  // EACCES because of this folder and not because of its own target.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  TScene scene = c.build(dir_);
  const bool existed = !scene.file.empty() && Exists(scene.file);
  const std::string earlier = existed ? Text(scene.file) : std::string();
  // The folder of the file the recording lands in, which for a link is not the link's own folder.
  // A device or pipe has none, and the entry counts are skipped.
  const std::string folder = scene.file.empty() ? std::string() : fs::path(scene.file).parent_path().string();
  const std::size_t entries = folder.empty() ? 0 : EntriesIn(folder);

  RunAsOrdinaryUser(c.asNobody, [&] {
    try {
      TFileStream refused(scene.path, TFileStream::TCreation::ReplaceOnCommit);
      EXPECT_NE(c.outcome, TOutcome::Refused) << "opened";
      EXPECT_EQ(refused.HiddenName().empty(), c.inPlace) << refused.HiddenName();
      if (!refused.HiddenName().empty()) {
        // The hidden name has 11 bytes however long the target's name is. One formed by adding to
        // the target's name would not fit when that name already has NAME_MAX bytes.
        EXPECT_EQ(fs::path(refused.HiddenName()).filename().string().size(), 11u);
      }
      // This write must succeed even on /dev/full, and the pipe must stay empty after it: for
      // targets written in place, the bytes are held back until Commit.
      refused.Write("header", 6);
      EXPECT_EQ(refused.Size(), 6);
    } catch (const EFCreateError& e) {
      EXPECT_EQ(c.outcome, TOutcome::Refused) << e.Call() << ": " << e.Cause();
      EXPECT_EQ(std::string(e.what()), "ファイル " + scene.path + " を作成できません");
      // Where the system's words would not tell the user what to do, a sentence that does.
      const std::string cause = c.error == EWOULDBLOCK ? "このファイルは別の録音で使用中です。"
                                : c.error == ENXIO ? "このパイプを読み取っているプログラムがありません。"
                                                   : std::strerror(c.error);
      EXPECT_EQ(e.Cause(), cause) << e.Call();
    }
  });
  if (existed) {
    EXPECT_EQ(Text(scene.file), earlier) << "a refused start changed the earlier file";
  } else if (!scene.file.empty()) {
    EXPECT_FALSE(Exists(scene.file)) << "a refused start left a file behind";
  }
  if (!folder.empty()) {
    EXPECT_EQ(EntriesIn(folder), entries) << "a refused start left a stray file";
  }
  if (scene.reader >= 0) {
    EXPECT_EQ(Drain(scene.reader), "") << "a refused start sent bytes down the pipe";
  }
  if (!scene.link.empty()) {
    EXPECT_TRUE(fs::is_symlink(scene.link));
  }

  if (c.outcome != TOutcome::Refused) {
    RunAsOrdinaryUser(c.asNobody, [&] {
      TFileStream stream(scene.path, TFileStream::TCreation::ReplaceOnCommit);
      stream.Write("new take", 8);
      if (c.outcome == TOutcome::FailsAtTheFirstWrite) {
        try {
          stream.Commit();
          ADD_FAILURE() << "committed";
        } catch (const EWriteError& e) {
          EXPECT_EQ(e.Cause(), "ファイル " + scene.path + ": " + std::strerror(c.error));
        }
        // Leaves only the lambda. The checks on a finished recording below are skipped by their
        // own test of the outcome.
        return;
      }
      stream.Commit();
      EXPECT_TRUE(stream.HiddenName().empty());
      stream.Write(" goes on", 8);
      // 8 + 8 = 16 is expected for /dev/null and the pipe too, where the system reports no such
      // file size, so the stream must keep count itself.
      EXPECT_EQ(stream.Size(), 16);
      EXPECT_TRUE(stream.AtItsName());
      // fsync fails with EINVAL on a pipe, which has nothing to sync. That must not count as an
      // error of the recording.
      EXPECT_NO_THROW(stream.Sync());
      EXPECT_NO_THROW(stream.Close());
    });
    if (c.outcome == TOutcome::Recorded) {
      if (!scene.file.empty()) {
        EXPECT_EQ(Text(scene.file), "new take goes on");
      }
      if (scene.reader >= 0) {
        EXPECT_EQ(Drain(scene.reader), "new take goes on");
      }
      if (!folder.empty()) {
        // Replacing a file keeps the count, and a new one adds exactly one. For the dangling link
        // that is 0 + 1.
        EXPECT_EQ(EntriesIn(folder), entries + (existed ? 0 : 1));
      }
      if (!scene.link.empty()) {
        EXPECT_TRUE(fs::is_symlink(scene.link));
      }
    }
  }
  // The reader must stay open through both rounds, because opening the pipe for writing without
  // one is refused with ENXIO. The holder's lock likewise lasts only as long as its descriptor.
  if (scene.reader >= 0) ::close(scene.reader);
  if (scene.holder >= 0) ::close(scene.holder);
  // Whatever a case locked down, the fixture must be able to remove.
  for (const auto& entry : fs::recursive_directory_iterator(dir_))
    if (entry.is_directory() && !entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all);
}

constexpr auto Earlier = "an earlier recording";

// Each row gives name, outcome, error, inPlace, asNobody and build. The name becomes part of the
// test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Targets, ReplacingStream,
    testing::Values(TTargetCase{"WritableFileInAFolderThatTakesNoNewFile", TOutcome::Recorded, 0, true, true,
                                [](const fs::path& dir) {
                                  fs::create_directory(dir / "locked");
                                  const std::string file = (dir / "locked" / "take.ogg").string();
                                  WriteText(file, Earlier);
                                  fs::permissions(file, fs::perms::all & ~fs::perms::owner_exec &
                                                            ~fs::perms::group_exec & ~fs::perms::others_exec);
                                  // Mode 0555, set only after the file is in place. The file
                                  // itself is 0666, so the user may write it but cannot create a
                                  // hidden file beside it, which leaves writing in place as the
                                  // only way.
                                  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                                                      fs::perms::group_read | fs::perms::group_exec |
                                                                      fs::perms::others_read | fs::perms::others_exec);
                                  return TScene{file, file, {}};
                                }},
                    TTargetCase{"NewFileInAFolderThatTakesNoNewFile", TOutcome::Refused, EACCES, false, true,
                                [](const fs::path& dir) {
                                  fs::create_directory(dir / "locked");
                                  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                                                      fs::perms::group_read | fs::perms::group_exec |
                                                                      fs::perms::others_read | fs::perms::others_exec);
                                  const std::string file = (dir / "locked" / "new.ogg").string();
                                  return TScene{file, file, {}};
                                }},
                    TTargetCase{"FileTheUserMayNotWrite", TOutcome::Refused, EACCES, false, true,
                                [](const fs::path& dir) {
                                  fs::create_directory(dir / "open");
                                  // Anyone may create and rename files in this folder, so a hidden
                                  // file could be put in place of the read-only one. The refusal
                                  // has to come from the mode of the file itself.
                                  fs::permissions(dir / "open", fs::perms::all);
                                  const std::string file = (dir / "open" / "take.ogg").string();
                                  WriteText(file, Earlier);
                                  fs::permissions(
                                      file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                                  return TScene{file, file, {}};
                                }},
                    TTargetCase{"DevNull", TOutcome::Recorded, 0, true, false,
                                [](const fs::path&) {
                                  return TScene{"/dev/null", {}, {}};
                                }},
                    TTargetCase{"DevFull", TOutcome::FailsAtTheFirstWrite, ENOSPC, true, false,
                                [](const fs::path&) {
                                  // This device opens normally and answers each write with ENOSPC,
                                  // so the failure appears at Commit and not at creation.
                                  return TScene{"/dev/full", {}, {}};
                                }},
                    TTargetCase{"PipeWithAReader", TOutcome::Recorded, 0, true, false,
                                [](const fs::path& dir) {
                                  const std::string fifo = (dir / "pipe").string();
                                  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                                  TScene scene{fifo, {}, {}};
                                  // With O_NONBLOCK, opening the read end returns at once; without
                                  // it, open would wait for a writer that comes only later in this
                                  // same thread.
                                  scene.reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                                  return scene;
                                }},
                    TTargetCase{"PipeWithoutAReader", TOutcome::Refused, ENXIO, true, false,
                                [](const fs::path& dir) {
                                  const std::string fifo = (dir / "pipe").string();
                                  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                                  // No reader is set. A blocking open for writing would wait here
                                  // for one, while a non-blocking open fails with ENXIO.
                                  return TScene{fifo, {}, {}};
                                }},
                    TTargetCase{"LinkToAFileElsewhere", TOutcome::Recorded, 0, false, false,
                                [](const fs::path& dir) {
                                  fs::create_directory(dir / "elsewhere");
                                  const std::string file = (dir / "elsewhere" / "real.ogg").string();
                                  WriteText(file, Earlier);
                                  const std::string link = (dir / "link.ogg").string();
                                  // A relative target counts from the folder that holds the link,
                                  // not from the working directory, and the stream has to resolve
                                  // it that way.
                                  fs::create_symlink("elsewhere/real.ogg", link);
                                  return TScene{link, file, link};
                                }},
                    TTargetCase{"DanglingLink", TOutcome::Recorded, 0, false, false,
                                [](const fs::path& dir) {
                                  fs::create_directory(dir / "elsewhere");
                                  const std::string link = (dir / "link.ogg").string();
                                  // The target does not exist yet, but its folder does. The
                                  // recording must create the file there and leave the link alone.
                                  fs::create_symlink(dir / "elsewhere" / "new.ogg", link);
                                  return TScene{link, (dir / "elsewhere" / "new.ogg").string(), link};
                                }},
                    TTargetCase{"LockedByAnotherRecorder", TOutcome::Refused, EWOULDBLOCK, false, false,
                                [](const fs::path& dir) {
                                  const std::string file = (dir / "held.ogg").string();
                                  WriteText(file, Earlier);
                                  TScene scene{file, file, {}};
                                  // A flock belongs to the open file description, so this one
                                  // conflicts with the stream's even within one process. A
                                  // read-only descriptor is enough for an exclusive lock.
                                  scene.holder = ::open(file.c_str(), O_RDONLY);
                                  EXPECT_EQ(::flock(scene.holder, LOCK_EX | LOCK_NB), 0);
                                  return scene;
                                }},
                    TTargetCase{"NameAsLongAsTheFileSystemAllows", TOutcome::Recorded, 0, false, false,
                                [](const fs::path& dir) {
                                  // NAME_MAX - 4 letters and ".ogg" make exactly NAME_MAX bytes,
                                  // 251 + 4 = 255 on Linux, the longest name that can still be
                                  // created.
                                  const std::string file = (dir / (std::string(NAME_MAX - 4, 'n') + ".ogg")).string();
                                  WriteText(file, Earlier);
                                  return TScene{file, file, {}};
                                }},
                    TTargetCase{"NewNameAsLongAsTheFileSystemAllows", TOutcome::Recorded, 0, false, false,
                                [](const fs::path& dir) {
                                  const std::string file = (dir / (std::string(NAME_MAX - 4, 'm') + ".ogg")).string();
                                  return TScene{file, file, {}};
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// A file renamed under a recording keeps a name, and the stream says where; deleted, it has none.
TEST_F(FileStream, AFileRenamedUnderTheStreamIsFoundWhereItWent) {
  const std::string path = Path("take.ogg");
  TFileStream stream(path, TFileStream::TCreation::ReplaceOnCommit);
  stream.Commit();
  stream.Write("take", 4);
  EXPECT_EQ(stream.CurrentName(), path);
  fs::rename(path, Path("renamed.ogg"));
  EXPECT_FALSE(stream.AtItsName());
  EXPECT_TRUE(stream.Linked());
  // Compares the files themselves, not the spelling of the paths, so a temporary folder reached
  // through a link does not matter.
  EXPECT_TRUE(fs::equivalent(stream.CurrentName(), Path("renamed.ogg"))) << stream.CurrentName();
  fs::create_directory(Path("sub"));
  fs::rename(Path("renamed.ogg"), Path("sub/moved.ogg"));
  EXPECT_TRUE(fs::equivalent(stream.CurrentName(), Path("sub/moved.ogg"))) << stream.CurrentName();
  // This was the file's last name. The stream still has it open, but there is no path left to
  // report.
  fs::remove(Path("sub/moved.ogg"));
  EXPECT_FALSE(stream.Linked());
  EXPECT_EQ(stream.CurrentName(), "");
}

TEST_F(FileStream, AbsoluteNameHoldsTheFolderOfARelativeName) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  {
    // Created while the working directory is the fixture's folder. The expected name uses
    // canonical because the system reports the working directory with its links resolved.
    TFileStream stream("relative.ogg");
    EXPECT_EQ(stream.AbsoluteName(), (fs::canonical(dir_) / "relative.ogg").string());
  }
  // The working directory belongs to the whole process. Left in place, it would be a deleted
  // folder for later tests once TearDown has run.
  fs::current_path(before);
}

TEST(MemoryStream, WritesReadsOverwritesAndClears) {
  TMemoryStream stream;
  stream.Write("abcdef", 6);
  stream.Seek(2);
  // Overwrites positions 2 and 3 in place; nothing is inserted and the bytes after them stay, so
  // the length is still 6.
  stream.Write("XY", 2);
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), "abXYef");
  stream.Seek(4);
  stream.Write("1234", 4);  // past the end: grows
  EXPECT_EQ(stream.Size(), 8);
  stream.Seek(0);
  char buffer[10] = {};
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 8u);
  EXPECT_STREQ(buffer, "abXY1234");
  // At the end, a read returns 0 and does not throw.
  EXPECT_EQ(stream.Read(buffer, 1), 0u);
  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  // Clear must also take back the position, which stood at 8 after the reads.
  EXPECT_EQ(stream.Position(), 0);
}

}  // namespace
}  // namespace hibarune::test
