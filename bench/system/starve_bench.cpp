// SPDX-License-Identifier: GPL-3.0-or-later
// The longest stall the recorder survives: recordings through a private PulseAudio server while the
// recorder is kept off the CPU (see tests/longrun/StarvedRecording.h for who is starved and how),
// the stall stepped up until sound is lost. A realtime load on every core makes stalls up to 0.95 s
// (the kernel keeps 5% of each second for ordinary tasks); beyond that the recorder's process is
// stopped outright. Prints one line a step.
//
//   starve_bench [SECONDS_PER_RECORDING]   default 6
#include <QApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "codec/OggVorbisEncodeFunctions.h"
#include "platform/Fpu.h"
#include "tests/longrun/StarvedRecording.h"

using namespace std::chrono_literals;
using hibarune::test::TStarveKind;

int main(int argc, char* argv[]) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
  hibarune::InitializeCodecModule();
  hibarune::LoadDefaultFpuControl();
  QApplication application(argc, argv);
  const bool realtime = hibarune::test::RealtimeAllowed();

  struct TStep {
    TStarveKind kind;
    std::chrono::milliseconds stall;
  };
  std::vector<TStep> steps;
  for (int ms = 250; ms <= 950; ms += 100)
    steps.push_back({realtime ? TStarveKind::Realtime : TStarveKind::Nice, std::chrono::milliseconds(ms)});
  for (int ms = 1000; ms <= 4000; ms += 250) steps.push_back({TStarveKind::Stop, std::chrono::milliseconds(ms)});

  std::printf("%-34s %9s %10s %10s %10s  %s\n", "load", "stall ms", "away ms", "gap ms", "joined s", "result");
  std::chrono::milliseconds survived{0};
  int failures = 0;
  for (const TStep& step : steps) {
    hibarune::test::TPulseServer server;
    server.Start();
    // One stall in the middle of the recording, then time to catch up.
    const auto rest = std::chrono::milliseconds(static_cast<int>(seconds * 1000 / 2)) - step.stall / 2;
    const auto r = hibarune::test::RecordWhileStarved(server, seconds, step.stall, std::max(rest, 500ms), step.kind);
    std::printf("%-34s %9lld %10.0f %10.0f %10.3f  %s\n", hibarune::test::KindName(r.kind),
                static_cast<long long>(step.stall.count()), r.longestAwayMs, r.longestGapMs,
                static_cast<double>(r.firstDifference) / 176400, r.error.empty() ? "ok" : r.error.c_str());
    std::fflush(stdout);
    if (r.error.empty()) {
      if (failures == 0) survived = step.stall;
    } else if (++failures >= 2) {
      break;  // a second loss: past the limit, losses no longer depend on how a stall meets the segments
    }
  }
  std::printf("longest stall survived without loss: %lld ms\n", static_cast<long long>(survived.count()));
  hibarune::FinalizeCodecModule();
  return 0;
}
