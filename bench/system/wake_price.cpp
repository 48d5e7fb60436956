// SPDX-License-Identifier: GPL-3.0-or-later
// What waking up costs on this machine: a thread that does nothing but sleep until the next tick of
// a fixed period, as the recorder's meter tick and capture thread do, timed by the CPU it uses. On a
// bare machine a wake-up costs a few microseconds; under some hypervisors it costs a hundred, and then
// the number of wake-ups a second, not the work done in them, decides what an idle program costs.
//
//   wake_price [SECONDS]   default 10; prints one line for each of the periods below
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "CpuSeconds.h"

int main(int argc, char* argv[]) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
    return 2;
  }
  for (const int milliseconds : {32, 100}) {
    const auto period = std::chrono::milliseconds(milliseconds);
    const long wakes = static_cast<long>(seconds * 1000 / milliseconds);
    const double before = CpuSeconds(RUSAGE_SELF);
    auto due = std::chrono::steady_clock::now();
    for (long i = 0; i < wakes; ++i) {
      due += period;
      std::this_thread::sleep_until(due);
    }
    const double used = CpuSeconds(RUSAGE_SELF) - before;
    std::printf("  waking every %3d ms: %6.3f CPU-s per minute, %6.1f us a wake-up\n", milliseconds,
                used * 60 / seconds, used / static_cast<double>(wakes) * 1e6);
  }
  return 0;
}
