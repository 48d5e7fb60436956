// SPDX-License-Identifier: GPL-3.0-or-later
// A recorder killed with SIGKILL in the middle of a recording, at many moments: in its first second,
// later on, and right as the 400 ms timer writes pages. Whatever it leaves on disk must be readable
// from the start by a decoder that reads sequentially, as a player does with a file that has no end,
// and must hold the sound up to about a second before the kill. The next start then finishes it: a
// whole stream that ogginfo accepts without a word, holding at least as much sound.
#include <vorbis/vorbisfile.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/RecoveryText.h"
#include "take/TakeRecovery.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"
#include "tests/system/ChildProcess.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

constexpr double Rate = 44100.0;
// Sound may reach the file this long after it was captured: a capture segment (400 ms) until the
// notification, up to a 400 ms timer tick until its pages are written, and the encoder's look-ahead
// of one analysis block; the rest is scheduling.
constexpr double MostSoundLost = 1.1;
// The stop report at the record press can forward sound from the segment before the press.
constexpr double MostSoundBeforeThePress = 0.45;

struct TKillPlan {
  std::string name;
  int delayMs = 0;       // after the record press; used when writeIndex is 0
  int writeIndex = 0;    // kill after the file's size changed this many times since the press
  int afterWriteUs = 0;  // how long after that change
};

std::vector<TKillPlan> KillPlans() {
  std::vector<TKillPlan> plans;
  // Spread over three seconds from the press, a third of them in the first second.
  constexpr int timed = 36;
  for (int i = 0; i < timed; ++i) {
    const int delay = i * 3000 / (timed - 1);
    plans.push_back({"at " + std::to_string(delay) + " ms", delay, 0, 0});
  }
  // Right as a timer tick writes: the kill may land between two pages of one tick.
  for (int write : {1, 2, 3, 5})
    for (int after : {0, 1000, 5000, 20000})
      plans.push_back({"write " + std::to_string(write) + " +" + std::to_string(after) + " us", 0, write, after});
  return plans;
}

struct TKillOutcome {
  std::string problem;  // empty when the file is readable up to its last complete page
  bool tornTail = false;
  std::size_t pages = 0;
  std::vector<float> sound;  // interleaved stereo
  double Seconds() const { return static_cast<double>(sound.size() / 2) / Rate; }
};

// Walks the pages, tolerating only an incomplete page at the very end, then decodes every complete
// page in order.
TKillOutcome ExamineKilledFile(const std::vector<std::uint8_t>& bytes) {
  TKillOutcome outcome;
  const TOggWalk walk = WalkOggPages(bytes);
  const std::size_t complete = walk.pages.empty() ? 0 : walk.pages.back().offset + walk.pages.back().length;
  if (!walk.error.empty()) {
    const std::size_t tail = bytes.size() - complete;
    static const char capture[] = "OggS";
    const bool tailStartsAPage = std::memcmp(bytes.data() + complete, capture, std::min<std::size_t>(tail, 4)) == 0;
    const bool incomplete = walk.error.rfind("torn page", 0) == 0 || walk.error.rfind("truncated lacing", 0) == 0 ||
                            (tail < 27 && tailStartsAPage);
    if (!incomplete) {
      outcome.problem = walk.error;
      return outcome;
    }
    outcome.tornTail = true;
  }
  outcome.pages = walk.pages.size();
  for (std::size_t i = 0; i < walk.pages.size(); ++i) {
    const TOggPageInfo& page = walk.pages[i];
    if (page.sequence != i || page.serial != walk.pages[0].serial || page.bos != (i == 0) || page.eos) {
      outcome.problem = "page " + std::to_string(i) + " breaks the stream (sequence " + std::to_string(page.sequence) +
                        (page.eos ? ", end mark" : "") + ")";
      return outcome;
    }
  }

  TDecodedVorbis decoded = DecodeVorbisSequentially(bytes, complete);
  if (!decoded.error.empty()) {
    outcome.problem = decoded.error + " with " + std::to_string(walk.pages.size()) + " complete pages";
    return outcome;
  }
  if (decoded.channels != 2 || decoded.rate != 44100) outcome.problem = "not 44100 Hz stereo";
  outcome.sound = std::move(decoded.samples);
  return outcome;
}

TEST(KillTest, EveryFileLeftByAKilledRecorderDecodesUpToAboutASecondBeforeTheKill) {
  TTempDir dir;
  // The recorders' records of their takes, which the recovery below reads as the next start would.
  const std::filesystem::path state = dir.Path() / "state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  double worstLostFinished = 0;
  int finished = 0;
  const std::vector<TKillPlan> plans = KillPlans();
  int tried = 0;
  int decoded = 0;
  int torn = 0;
  double worstLost = 0;
  std::string worstPlan;
  double longest = 0;
  double worstPause = 0;
  int removed = 0;  // killed before any sound reached the file

  for (std::size_t n = 0; n < plans.size(); ++n) {
    const TKillPlan& plan = plans[n];
    SCOPED_TRACE("kill " + std::to_string(n) + ", " + plan.name);
    const std::string path = (dir.Path() / ("killed-" + std::to_string(n) + ".ogg")).string();
    TRecorderChild child(path, (dir.Path() / ("child-" + std::to_string(n) + ".log")).string());
    const std::optional<long long> started = child.WaitForRecording(15s);
    ASSERT_TRUE(started) << "the recorder did not start recording; its output:\n" << child.Stderr();

    if (plan.writeIndex == 0) {
      const long long at = *started + plan.delayMs * 1'000'000LL;
      while (MonotonicNanoseconds() < at)
        ::usleep(static_cast<useconds_t>(std::min<long long>(1000, (at - MonotonicNanoseconds()) / 1000 + 1)));
    } else {
      std::int64_t size = FileSize(path);
      int changes = 0;
      const long long deadline = MonotonicNanoseconds() + 10'000'000'000LL;
      while (changes < plan.writeIndex) {
        ASSERT_LT(MonotonicNanoseconds(), deadline) << "the file stopped growing at " << size << " bytes";
        const std::int64_t now = FileSize(path);
        if (now != size) {
          size = now;
          ++changes;
        } else {
          ::usleep(200);
        }
      }
      if (plan.afterWriteUs > 0) ::usleep(static_cast<useconds_t>(plan.afterWriteUs));
    }
    const long long killedAt = MonotonicNanoseconds();
    child.Signal(SIGKILL);
    const int status = child.Wait();
    ++tried;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the recorder ended on its own before the kill; its output:\n"
        << child.Stderr();

    // Sound that existed at the kill: the device's last count before it, plus the time since that
    // count, but never more than the wall clock allows.
    const double wallClock = static_cast<double>(killedAt - *started) / 1e9;
    double recorded = wallClock;
    std::optional<std::pair<unsigned long long, long long>> lastCount;
    while (std::optional<std::string> line = child.ReadLine(0ms)) {
      unsigned long long bytes = 0;
      long long at = 0;
      if (std::sscanf(line->c_str(), "produced %llu %lld", &bytes, &at) == 2 && at <= killedAt) lastCount = {bytes, at};
    }
    if (lastCount)
      recorded = std::min(wallClock, static_cast<double>(lastCount->first) / 4 / Rate +
                                         static_cast<double>(killedAt - lastCount->second) / 1e9);
    worstPause = std::max(worstPause, wallClock - recorded);
    const TKillOutcome outcome = ExamineKilledFile(ReadFileBytes(path));
    EXPECT_EQ(outcome.problem, "") << "file of " << FileSize(path) << " bytes";
    // Finished as the next start finishes it: nothing of what decoded before is lost.
    const QString told = RecoveryText(RecoverTakes((state / "hibarune").string()));
    if (outcome.problem.empty() && outcome.sound.empty()) {
      // Killed before any sound reached the file: nothing worth keeping, and the user hears so.
      EXPECT_NE(told.indexOf(QStringLiteral("音が書き込まれる前に終わっていたため、削除しました。")), -1)
          << told.toStdString();
      EXPECT_FALSE(std::filesystem::exists(path));
      ++removed;
    } else {
      EXPECT_NE(told.indexOf(QStringLiteral("修復しました")), -1) << told.toStdString();
      const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
      EXPECT_EQ(OgginfoComplaints(path), "");
      EXPECT_EQ(CheckOggStream(bytes), "");
      const TDecodedVorbis whole = DecodeVorbis(bytes);
      const TOggWalk walk = WalkOggPages(bytes);
      if (whole.error.empty() && !walk.pages.empty()) {
        ++finished;
        EXPECT_EQ(static_cast<std::int64_t>(whole.Frames()), walk.pages.back().granule);
        EXPECT_GE(whole.Frames(), outcome.sound.size() / 2);
        worstLostFinished = std::max(worstLostFinished, recorded - static_cast<double>(whole.Frames()) / Rate);
      }
    }
    if (!outcome.problem.empty()) continue;
    ++decoded;
    if (outcome.tornTail) ++torn;
    const double lost = recorded - outcome.Seconds();
    EXPECT_LE(lost, MostSoundLost) << recorded << " s recorded, " << outcome.Seconds() << " s in the file";
    EXPECT_GE(lost, -MostSoundBeforeThePress) << recorded << " s recorded, " << outcome.Seconds() << " s in the file";
    if (lost > worstLost) {
      worstLost = lost;
      worstPlan = plan.name + " (" + std::to_string(recorded) + " s recorded)";
    }
    longest = std::max(longest, outcome.Seconds());
    // What did reach the file is the device's sound, not noise or silence.
    if (outcome.Seconds() > 0.3) {
      EXPECT_NEAR(ChannelFrequency(outcome.sound, 0, 2, 44100), SineLeftFrequency, 5.0);
      EXPECT_NEAR(ChannelRms(outcome.sound, 0, 2), SineLeftAmplitude / 32768.0 / std::sqrt(2.0), 0.05);
    }
    std::filesystem::remove(path);
  }

  std::printf(
      "[ figures  ] kills tried: %d, files that decoded: %d (%d with an incomplete last page), "
      "worst sound lost at a kill: %.0f ms at %s, longest file: %.2f s, "
      "longest pause of the starved device: %.0f ms\n"
      "[ figures  ] files finished by the next start: %d, removed as holding no sound yet: %d, "
      "worst sound lost at a kill once finished: %.0f ms\n",
      tried, decoded, torn, worstLost * 1000, worstPlan.c_str(), longest, worstPause * 1000, finished, removed,
      worstLostFinished * 1000);
  ::testing::Test::RecordProperty("kills", tried);
  ::testing::Test::RecordProperty("decoded", decoded);
  ::testing::Test::RecordProperty("worst_lost_ms", static_cast<int>(worstLost * 1000));
  EXPECT_EQ(tried, static_cast<int>(plans.size()));
  EXPECT_EQ(decoded, tried);
  EXPECT_EQ(finished + removed, tried);
}

}  // namespace
}  // namespace hibarune::test
