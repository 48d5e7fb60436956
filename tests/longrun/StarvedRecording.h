// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A recording through the window and a private PulseAudio server while the recorder is kept off the
// CPU, shared by the starved-CPU test and its benchmark.
//
// Who is starved: the recorder, all of its threads (the window's, the notification thread at nice -5,
// the PulseAudio client's and the encoder's). Each core gets a load process that spins for the stall
// length at SCHED_FIFO priority 1, then sleeps, so for the stall nothing of ordinary priority runs.
// The server and the player (pacat) stand in for the sound card, which keeps capturing whatever the
// computer does, and run at SCHED_FIFO priority 2, above the load; a desktop's PulseAudio gets
// realtime priority from rtkit for the same reason. If the server were starved too, the sound would
// only pause with it and the stall would prove nothing about the recorder.
//
// The kernel keeps 5% of every second for ordinary tasks (sched_rt_runtime_us), so a realtime load
// stalls them for at most 0.95 s at a time. Longer stalls are made by stopping the recorder's process
// outright (SIGSTOP, then SIGCONT from a helper process), which starves it as completely.
//
// Without the right to realtime scheduling (not root), the load runs at nice -20 instead, which
// starves far less; the result says which was used.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/PulseServer.h"

namespace hibarune::test {

enum class TStarveKind { Realtime, Nice, Stop };

struct TStarveResult {
  TStarveKind kind = TStarveKind::Realtime;
  std::string error;  // empty when the recording went through; else what went wrong
  std::size_t playedBytes = 0;
  std::size_t firstDifference = 0;  // == playedBytes when every byte joined without a gap
  std::size_t capturedBytes = 0;    // reported while recording
  std::uint64_t fileFrames = 0;
  int stalls = 0;
  double longestAwayMs = 0;  // the longest the recorder's threads were kept from running
  double longestGapMs = 0;   // the longest stretch between two reports of the notification thread
};

// One recording of `seconds` of a pseudo-random pattern, with stalls of `stall` every `stall + rest`.
// kind Stop stops the whole process instead of loading the cores. The server must be running; the
// window is made and destroyed inside (QApplication must exist, codec loaded).
TStarveResult RecordWhileStarved(TPulseServer& server, double seconds, std::chrono::milliseconds stall,
                                 std::chrono::milliseconds rest, TStarveKind kind);

const char* KindName(TStarveKind kind);

// Whether this process may use SCHED_FIFO (root, or CAP_SYS_NICE).
bool RealtimeAllowed();

}  // namespace hibarune::test
