// SPDX-License-Identifier: GPL-3.0-or-later
// A recording through a private PulseAudio server while the recorder is kept off both cores for
// stretches of up to a second: the capture ring's slack must carry it over, so the sound played into
// the server comes out of the window's path bit for bit, and the file holds what the encoder got.
// Who is starved, and why the server is not, is explained in StarvedRecording.h.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/longrun/StarvedRecording.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

struct TStallCase {
  const char* name;
  std::chrono::milliseconds stall;
  std::chrono::milliseconds rest;
};

class StarvedPulse : public testing::TestWithParam<TStallCase> {};

TEST_P(StarvedPulse, NoSoundIsLostWhileTheRecorderIsStarved) {
  const TStallCase& t = GetParam();
  const TStarveKind kind = RealtimeAllowed() ? TStarveKind::Realtime : TStarveKind::Nice;
  TPulseServer server;
  server.Start();
  const TStarveResult r = RecordWhileStarved(server, 4.5, t.stall, t.rest, kind);
  std::printf(
      "%s, stalls of %lld ms every %lld ms: %zu of %zu played bytes joined, recorder kept away up to "
      "%.0f ms, longest gap between reports %.0f ms, %llu frames in the file\n",
      KindName(r.kind), static_cast<long long>(t.stall.count()), static_cast<long long>((t.stall + t.rest).count()),
      r.firstDifference, r.playedBytes, r.longestAwayMs, r.longestGapMs, static_cast<unsigned long long>(r.fileFrames));
  EXPECT_EQ(r.error, "");
  // The load must really have kept the recorder away: otherwise the run proved nothing.
  if (kind == TStarveKind::Realtime) {
    EXPECT_GT(r.longestAwayMs, 0.8 * static_cast<double>(t.stall.count()));
  }
}

INSTANTIATE_TEST_SUITE_P(Stalls, StarvedPulse,
                         testing::Values(TStallCase{"QuarterSecond", 250ms, 500ms},
                                         TStallCase{"HalfSecond", 500ms, 700ms},
                                         TStallCase{"OneSecond", 1000ms, 1000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hibarune::test
