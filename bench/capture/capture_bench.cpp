// SPDX-License-Identifier: GPL-3.0-or-later
// How soon a report follows the completion of its segment, and what the PulseAudio driver thread costs,
// with the program's capture settings (44100 Hz, 16 bits, 2 channels, 2000 ms, 5 segments) and the
// notification thread one step above normal.
//
//   capture_bench [seconds] [--pipewire | --default-server]
//
// seconds: length of the run, 60 unless given. By default the bench starts a private PulseAudio
// server with a null sink and captures its monitor (silence, but delivered at the sound card's pace of
// a real server); --pipewire starts private PipeWire instead (pipewire-pulse, at the tests' 44100 Hz
// in 2048-frame quanta); --default-server captures the default source of the server the environment
// names.
//
// Delay: from the moment the driver thread moved the last byte of a segment into the ring (and set its
// event) to the moment OnCapture reports it, for the last segment of each report.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/DirectSound8Capture.h"
#include "capture/driver/pulse/PulseCapture.h"
#include "tests/support/PulseServer.h"

using namespace hibarune;
using hibarune::test::TPulseServer;

namespace {

std::int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// CPU time of one thread of this process, in seconds (the scheduler's count, in nanoseconds).
double ThreadCpuSeconds(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  unsigned long long onCpuNs = 0;
  in >> onCpuNs;
  return static_cast<double>(onCpuNs) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  bool defaultServer = false;
  TPulseServer::TKind kind = TPulseServer::TKind::PulseAudio;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--default-server") == 0)
      defaultServer = true;
    else if (std::strcmp(argv[i], "--pipewire") == 0)
      kind = TPulseServer::TKind::PipeWire;
    else
      seconds = std::max(1, std::atoi(argv[i]));
  }

  std::unique_ptr<TPulseServer> server;
  try {
    if (!defaultServer) {
      server = std::make_unique<TPulseServer>("bench_sink", kind);
      server->Start();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start a PulseAudio server: %s\n", e.what());
    return 1;
  }

  constexpr std::uint32_t SegmentCount = 5;
  std::mutex mutex;
  std::vector<double> delaysMs;
  delaysMs.reserve(static_cast<std::size_t>(seconds) * 3 + 16);
  try {
    TDirectSoundCapture capture;
    capture.SetNotifyPriority(TThreadPriority::Higher);
    capture.SetOnCapture([&](TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
      const std::int64_t now = NowNs();
      const std::uint32_t segment = sender->SegmentSize();
      if (size == 0 || size % segment != 0) return;  // a stop's report completes no segment
      const std::size_t lastEnd = (offset / segment + size / segment) % SegmentCount;
      const std::int64_t completed = PulseNotificationTime(sender->CaptureBuffer(), lastEnd);
      if (completed == 0) return;
      std::lock_guard lock(mutex);
      delaysMs.push_back(static_cast<double>(now - completed) / 1e6);
    });
    capture.Open();
    capture.CreateBuffer(44100, 16, 2, 2000, SegmentCount);
    capture.Start();
    // A null sink hands its first sound over in one long block; measure from the first report on.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!delaysMs.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
      std::lock_guard lock(mutex);
      delaysMs.clear();
    }
    const int tid = PulseDriverThreadId(capture.CaptureBuffer());
    const double cpuBefore = tid ? ThreadCpuSeconds(tid) : 0;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpuAfter = tid ? ThreadCpuSeconds(tid) : 0;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    capture.Stop();
    capture.ReleaseBuffer();

    std::lock_guard lock(mutex);
    if (delaysMs.empty()) {
      std::fprintf(stderr, "no segment was reported\n");
      return 1;
    }
    std::vector<double> sorted = delaysMs;
    std::sort(sorted.begin(), sorted.end());
    std::printf("reports: %zu over %.1f s\n", sorted.size(), elapsed);
    std::printf("segment completion to report: median %.3f ms, worst %.3f ms\n", sorted[sorted.size() / 2],
                sorted.back());
    if (tid)
      std::printf("driver thread CPU: %.3f ms per second of sound\n", (cpuAfter - cpuBefore) * 1000.0 / elapsed);
    else
      std::printf("driver thread CPU: unknown (no thread id)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capture failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
