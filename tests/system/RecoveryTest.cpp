// SPDX-License-Identifier: GPL-3.0-or-later
// A take that its process did not finish, finished by the next start: recorder processes (the program's
// own run, on the paced virtual device) killed with SIGKILL mid-take and before their take had its
// name, then a new recorder started with the same state folder. The finished file must satisfy
// ogginfo without a word and decode to its stated length; the user hears of it in exactly one box. A
// file changed since, or held by a recorder that still runs, is left as it is; a state folder that
// cannot be written costs only the recovery, never the recording.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/AppTestSupport.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"
#include "tests/system/ChildProcess.h"

namespace hibarune::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double Rate = 44100.0;

// A state folder of the test's own for every recorder it starts.
class TStateFolder {
 public:
  explicit TStateFolder(const fs::path& at) : path_(at) {
    previous_ =
        std::getenv("XDG_STATE_HOME") ? std::optional<std::string>(std::getenv("XDG_STATE_HOME")) : std::nullopt;
    ::setenv("XDG_STATE_HOME", at.c_str(), 1);
  }
  ~TStateFolder() {
    if (previous_)
      ::setenv("XDG_STATE_HOME", previous_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }
  fs::path Records() const { return path_ / "hibarune"; }
  std::vector<fs::path> RecordFiles() const {
    std::vector<fs::path> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(Records(), ignored))
      if (entry.path().extension() == ".rec") files.push_back(entry.path());
    return files;
  }

 private:
  fs::path path_;
  std::optional<std::string> previous_;
};

// The boxes a recorder showed, from its standard error.
std::vector<std::string> Boxes(const TRecorderChild& child) {
  std::vector<std::string> boxes;
  const std::string err = child.Stderr();
  // A box's text runs over several lines; each starts with "box: " and the next box or log line ends it.
  std::size_t at = 0;
  while ((at = err.find("box: ", at)) != std::string::npos) {
    const std::size_t end = err.find("\nbox: ", at + 5);
    std::string text = err.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
    boxes.push_back(text);
    at += 5;
  }
  return boxes;
}

// Hidden files a recorder left in the folder.
std::vector<std::string> HiddenFiles(const fs::path& folder) {
  std::vector<std::string> hidden;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string()[0] == '.') hidden.push_back(entry.path().filename().string());
  return hidden;
}

// Sound that existed at the kill, from the recorder's own count of what its device produced.
double SecondsProducedBefore(TRecorderChild& child, long long killedAt) {
  double seconds = 0;
  while (std::optional<std::string> line = child.ReadLine(0ms)) {
    unsigned long long bytes = 0;
    long long at = 0;
    if (std::sscanf(line->c_str(), "produced %llu %lld", &bytes, &at) == 2 && at <= killedAt)
      seconds = static_cast<double>(bytes) / 4 / Rate + static_cast<double>(killedAt - at) / 1e9;
  }
  return seconds;
}

void KillAndWait(TRecorderChild& child) {
  child.Signal(SIGKILL);
  const int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.Stderr();
}

// Ends a recorder the way the program ends on SIGTERM, which finishes its take.
void EndNormally(TRecorderChild& child) {
  child.Signal(SIGTERM);
  const std::optional<int> status = child.WaitFor(20s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.Stderr();
}

struct TWholeFile {
  std::string problem;
  double seconds = 0;
};

// A finished file: ogginfo says nothing, the pages make one complete stream, and it decodes to
// exactly the length its last page states.
TWholeFile ExamineFinished(const fs::path& path) {
  TWholeFile whole;
  const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  whole.problem = OgginfoComplaints(path);
  if (!whole.problem.empty()) return whole;
  whole.problem = CheckOggStream(bytes);
  if (!whole.problem.empty()) return whole;
  const TOggWalk walk = WalkOggPages(bytes);
  const TDecodedVorbis decoded = DecodeVorbis(bytes);
  if (!decoded.error.empty()) {
    whole.problem = decoded.error;
    return whole;
  }
  if (static_cast<std::int64_t>(decoded.Frames()) != walk.pages.back().granule)
    whole.problem = "decodes to " + std::to_string(decoded.Frames()) + " frames, its last page says " +
                    std::to_string(walk.pages.back().granule);
  whole.seconds = static_cast<double>(decoded.Frames()) / Rate;
  return whole;
}

class Recovery : public testing::Test {
 protected:
  TTempDir dir_;
  TStateFolder state_{dir_.Path() / "state"};
  int children_ = 0;

  std::unique_ptr<TRecorderChild> Start(const fs::path& output) {
    return std::make_unique<TRecorderChild>(output.string(),
                                            (dir_.Path() / ("child-" + std::to_string(children_++) + ".log")).string());
  }
  // A recorder 1.5 s into a take in `output`, past its first pages and a sync of the disk thread; null,
  // with the failure said, when it began no recording.
  std::unique_ptr<TRecorderChild> Recording(const fs::path& output) {
    auto child = Start(output);
    if (!child->WaitForRecording(15s)) {
      ADD_FAILURE() << "no recording began: " << child->Stderr();
      return nullptr;
    }
    ::usleep(1'500'000);
    return child;
  }
  // A take in `output` killed 1.5 s into its recording.
  void KilledTake(const fs::path& output) {
    const auto child = Recording(output);
    ASSERT_TRUE(child);
    KillAndWait(*child);
  }
  // A recorder that records, into a file of its own, and tells what it found at its start.
  std::vector<std::string> NextStartBoxes() {
    auto next = Start(dir_.Path() / ("next-" + std::to_string(children_) + ".ogg"));
    EXPECT_TRUE(next->WaitForRecording(15s)) << next->Stderr();
    EndNormally(*next);
    return Boxes(*next);
  }
};

TEST_F(Recovery, AKilledTakeIsFinishedAtTheNextStartAndTheUserToldOnce) {
  const fs::path take = dir_.Path() / "take.ogg";
  auto child = Start(take);
  const std::optional<long long> started = child->WaitForRecording(15s);
  ASSERT_TRUE(started) << child->Stderr();
  // Past a sync of the disk thread and a few timer ticks.
  while (MonotonicNanoseconds() < *started + 2'700'000'000LL) ::usleep(1000);
  const long long killedAt = MonotonicNanoseconds();
  KillAndWait(*child);
  const double produced = SecondsProducedBefore(*child, killedAt);
  ASSERT_EQ(state_.RecordFiles().size(), 1u) << "the killed take's record";
  const std::vector<std::uint8_t> killed = ReadFileBytes(take);
  const TOggWalk walk = WalkOggPages(killed);
  ASSERT_FALSE(walk.pages.empty());
  ASSERT_FALSE(walk.pages.back().eos) << "a killed take has no end mark to start with";
  const std::size_t complete = walk.pages.back().offset + walk.pages.back().length;
  const TDecodedVorbis before = DecodeVorbisSequentially(killed, complete);

  const std::vector<std::string> boxes = NextStartBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("前回の録音 " + take.string() + " は最後まで書き終わっていませんでした。"), std::string::npos)
      << boxes[0];
  EXPECT_NE(boxes[0].find("秒の録音として修復しました。"), std::string::npos) << boxes[0];

  const TWholeFile whole = ExamineFinished(take);
  EXPECT_EQ(whole.problem, "");
  // Everything that decoded before is still there, and no more than what was written.
  EXPECT_GE(whole.seconds * Rate, static_cast<double>(before.Frames()));
  EXPECT_EQ(ReadFileBytes(take).size() <= killed.size(), true);
  std::printf(
      "[ figures  ] killed after %.3f s of sound; finished file %.3f s (lost %.0f ms); "
      "decodable before finishing %.3f s\n",
      produced, whole.seconds, (produced - whole.seconds) * 1000, static_cast<double>(before.Frames()) / Rate);
  EXPECT_TRUE(state_.RecordFiles().empty()) << "every record is dealt with and dropped";
}

// A kill after the take's hidden file was made and before it had its name: the hidden file holds the
// stream's headers and no sound (the commit comes before the first write of pages), so the next start
// removes it, and the placeholder made for a new name, and says nothing: an earlier file keeps every
// byte, and no empty "-recovered" file appears beside it.
struct TUncommittedCase {
  const char* name;
  bool earlierFile;
};

class RecoveryBeforeCommit : public Recovery, public testing::WithParamInterface<TUncommittedCase> {};

TEST_P(RecoveryBeforeCommit, LeavesNothingBehind) {
  const fs::path take = dir_.Path() / "take.ogg";
  const std::vector<std::uint8_t> earlier{'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  if (GetParam().earlierFile) std::ofstream(take, std::ios::binary).write("earlier", 7);
  fs::create_directories(state_.Records());
  // The header is written into the hidden file, and the commit comes only after capture has stopped
  // and started again: a kill the moment the header lands comes before the commit.
  bool landed = false;
  for (int attempt = 0; attempt < 10 && !landed; ++attempt) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, dir_.Path().c_str(), IN_MODIFY), 0);
    auto child = Start(take);
    bool headerWritten = false;
    while (!headerWritten) {
      pollfd p{watch, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 15000), 1) << child->Stderr();
      alignas(inotify_event) char events[4096];
      const ssize_t n = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && event->name[0] == '.') headerWritten = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    KillAndWait(*child);
    ::close(watch);
    landed = !HiddenFiles(dir_.Path()).empty() && state_.RecordFiles().size() == 1;
    if (!landed) {
      // The commit won the race: start again from the same state.
      for (const fs::path& record : state_.RecordFiles()) fs::remove(record);
      for (const std::string& hidden : HiddenFiles(dir_.Path())) fs::remove(dir_.Path() / hidden);
      if (GetParam().earlierFile)
        std::ofstream(take, std::ios::binary).write("earlier", 7);
      else
        fs::remove(take);
    }
  }
  ASSERT_TRUE(landed) << "no kill landed before the commit";
  const std::vector<std::string> boxes = NextStartBoxes();
  EXPECT_TRUE(boxes.empty()) << boxes[0];
  if (GetParam().earlierFile)
    EXPECT_EQ(ReadFileBytes(take), earlier) << "the earlier file keeps every byte";
  else
    EXPECT_FALSE(fs::exists(take)) << "the placeholder made for the new name";
  EXPECT_FALSE(fs::exists(dir_.Path() / "take-recovered.ogg"));
  EXPECT_EQ(HiddenFiles(dir_.Path()), std::vector<std::string>{});
  EXPECT_TRUE(state_.RecordFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Names, RecoveryBeforeCommit,
                         testing::Values(TUncommittedCase{"name_free", false}, TUncommittedCase{"name_taken", true}),
                         [](const testing::TestParamInfo<TUncommittedCase>& info) { return info.param.name; });

// A killed take that something else changed afterwards is not ours any more: left as it is.
struct TChangedCase {
  const char* name;
  void (*change)(const fs::path&);
  bool told;  // the user hears that it was left alone; a file replaced altogether is simply not the take
};

class RecoveryOfAChangedFile : public Recovery, public testing::WithParamInterface<TChangedCase> {};

TEST_P(RecoveryOfAChangedFile, IsLeftAlone) {
  const fs::path take = dir_.Path() / "take.ogg";
  ASSERT_NO_FATAL_FAILURE(KilledTake(take));
  ::usleep(20'000);  // a later modification time, whatever the file system's clock granularity
  GetParam().change(take);
  const std::vector<std::uint8_t> changed = ReadFileBytes(take);
  const std::vector<std::string> boxes = NextStartBoxes();
  EXPECT_EQ(ReadFileBytes(take), changed) << "not a byte of the file changed";
  if (GetParam().told) {
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("その後に変更されているため、そのままにしました。"), std::string::npos) << boxes[0];
  } else {
    EXPECT_TRUE(boxes.empty()) << boxes[0];
  }
  EXPECT_TRUE(state_.RecordFiles().empty()) << "the record is dropped all the same";
}

INSTANTIATE_TEST_SUITE_P(Changes, RecoveryOfAChangedFile,
                         testing::Values(TChangedCase{"appended_to",
                                                      [](const fs::path& p) {
                                                        std::ofstream(p, std::ios::app | std::ios::binary) << "tag";
                                                      },
                                                      true},
                                         TChangedCase{"rewritten_in_place",
                                                      [](const fs::path& p) {
                                                        std::vector<std::uint8_t> bytes = ReadFileBytes(p);
                                                        std::ofstream(p, std::ios::binary | std::ios::in)
                                                            .write(reinterpret_cast<const char*>(bytes.data()), 100);
                                                      },
                                                      true},
                                         // Renamed over it, as editors save: a file of its own, whose inode is another.
                                         TChangedCase{"replaced",
                                                      [](const fs::path& p) {
                                                        std::ofstream(p.string() + ".new", std::ios::binary)
                                                            << "another file";
                                                        fs::rename(p.string() + ".new", p);
                                                      },
                                                      false}),
                         [](const testing::TestParamInfo<TChangedCase>& info) { return info.param.name; });

TEST_F(Recovery, NothingIsRepairedUnderARecorderThatStillRuns) {
  const fs::path take = dir_.Path() / "take.ogg";
  auto first = Start(take);
  ASSERT_TRUE(first->WaitForRecording(15s)) << first->Stderr();
  ::usleep(1'000'000);
  auto second = Start(dir_.Path() / "second.ogg");
  ASSERT_TRUE(second->WaitForRecording(15s)) << second->Stderr();
  EXPECT_EQ(state_.RecordFiles().size(), 2u) << "each running take has its record";
  const std::int64_t size = FileSize(take);
  ::usleep(1'000'000);
  EXPECT_GT(FileSize(take), size) << "the first recorder goes on writing its file";
  EndNormally(*second);
  EndNormally(*first);
  EXPECT_TRUE(Boxes(*second).empty()) << Boxes(*second)[0];
  EXPECT_EQ(ExamineFinished(take).problem, "");
  EXPECT_EQ(ExamineFinished(dir_.Path() / "second.ogg").problem, "");
  EXPECT_TRUE(state_.RecordFiles().empty()) << "takes that end normally leave no record";
}

TEST_F(Recovery, AStateFolderThatCannotBeWrittenCostsOnlyTheRecovery) {
  // A file where the folder should be refuses everyone, root included.
  fs::create_directories(state_.Records().parent_path());
  std::ofstream(state_.Records()) << "not a folder";
  const fs::path take = dir_.Path() / "take.ogg";
  const auto child = Recording(take);
  ASSERT_TRUE(child);
  EndNormally(*child);
  EXPECT_NE(child->Stderr().find("the take cannot be recovered after a crash"), std::string::npos) << child->Stderr();
  // The user hears it once, not only the log.
  const auto boxes = Boxes(*child);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("録音を復旧するための記録を保存できません。", 0), 0u) << boxes[0];
  const TWholeFile whole = ExamineFinished(take);
  EXPECT_EQ(whole.problem, "");
  EXPECT_GT(whole.seconds, 1.0);
}

// A take moved or renamed while recording, then killed: the window followed the move, the record
// with it, and the next start finishes the file where it is now and says where.
struct TMoveCase {
  const char* name;
  const char* to;  // relative to the test's folder
};

class RecoveryOfAMovedTake : public Recovery, public testing::WithParamInterface<TMoveCase> {};

TEST_P(RecoveryOfAMovedTake, IsFinishedWhereItIsNow) {
  const fs::path take = dir_.Path() / "take.ogg";
  const fs::path moved = dir_.Path() / GetParam().to;
  fs::create_directories(moved.parent_path());
  const auto child = Recording(take);
  ASSERT_TRUE(child);
  fs::rename(take, moved);
  // A few ticks of the window on the moved file.
  ::usleep(1'500'000);
  KillAndWait(*child);
  const std::vector<std::string> boxes = NextStartBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("前回の録音 " + moved.string() + " は最後まで書き終わっていませんでした。"),
            std::string::npos)
      << boxes[0];
  const TWholeFile whole = ExamineFinished(moved);
  EXPECT_EQ(whole.problem, "");
  EXPECT_GT(whole.seconds, 2.0);
  EXPECT_FALSE(fs::exists(take));
  EXPECT_TRUE(state_.RecordFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Moves, RecoveryOfAMovedTake,
                         testing::Values(TMoveCase{"renamed", "renamed.ogg"},
                                         TMoveCase{"to_another_folder", "elsewhere/kept.ogg"}),
                         [](const testing::TestParamInfo<TMoveCase>& info) { return info.param.name; });

// A killed take that another program holds at the next start is left to a later start, which
// finishes it.
TEST_F(Recovery, AFileHeldAtTheStartIsFinishedByALaterOne) {
  const fs::path take = dir_.Path() / "take.ogg";
  ASSERT_NO_FATAL_FAILURE(KilledTake(take));
  const std::vector<std::uint8_t> killed = ReadFileBytes(take);
  const int holder = ::open(take.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_EQ(NextStartBoxes(), std::vector<std::string>{});
  EXPECT_EQ(ReadFileBytes(take), killed);
  ::close(holder);
  const std::vector<std::string> boxes = NextStartBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("秒の録音として修復しました。"), std::string::npos) << boxes[0];
  EXPECT_EQ(ExamineFinished(take).problem, "");
  EXPECT_TRUE(state_.RecordFiles().empty());
}

// A state folder on a read-only file system: the take is finished and the user told once that its
// record could not go; the starts after it say nothing more.
TEST_F(Recovery, ARecordThatCannotBeRemovedIsToldOnce) {
  const fs::path take = dir_.Path() / "take.ogg";
  ASSERT_NO_FATAL_FAILURE(KilledTake(take));
  const TReadOnlyFolder readOnly(state_.Records().string());
  if (!readOnly.CannotBind().empty()) GTEST_SKIP() << "cannot bind-mount the state folder: " << readOnly.CannotBind();
  ASSERT_EQ(readOnly.CannotRemount(), "");
  // The takes of these starts cannot have records either, and each start says so at its take: that
  // box is not about the earlier take.
  const auto aboutTheEarlierTake = [this] {
    std::vector<std::string> boxes = NextStartBoxes();
    std::erase_if(boxes, [](const std::string& box) {
      return box.find("録音を復旧するための記録を保存できません。") != std::string::npos;
    });
    return boxes;
  };
  std::vector<std::string> boxes = aboutTheEarlierTake();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("秒の録音として修復しました。"), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find("を削除できませんでした。"), std::string::npos) << boxes[0];
  EXPECT_EQ(ExamineFinished(take).problem, "");
  for (int start = 0; start < 2; ++start) {
    boxes = aboutTheEarlierTake();
    EXPECT_TRUE(boxes.empty()) << boxes[0];
  }
  EXPECT_EQ(ExamineFinished(take).problem, "");
}

}  // namespace
}  // namespace hibarune::test
