// SPDX-License-Identifier: GPL-3.0-or-later
// encode_bench [SECONDS [RUNS [aa]]]: in one process, encodes the same music-like signal through the
// recorder's encoder pipeline and through the shortest direct libvorbis loop, alternating the two so
// that noise from other processes falls on both alike, at qualities -0.1, 0.5 and 1.0. Prints the
// median wall-clock and process CPU time of each and their ratios (the goal: the pipeline within
// 1.03 x the direct loop). On a machine shared with other work the CPU time is the steadier figure.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench/encoder/EncodePipeline.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "platform/Fpu.h"
#include "platform/Heap.h"
#include "tests/support/WavFile.h"

namespace {

struct Timing {
  double wall;
  double cpu;  // of the whole process, so the worker thread counts too
};

double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename F>
Timing Measure(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = ProcessCpuSeconds();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          ProcessCpuSeconds() - cpuStart};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hibarune;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  // "aa" runs the direct loop in both arms: the ratio it prints is the noise floor of this machine.
  const bool noiseFloor = argc > 3 && std::string_view(argv[3]) == "aa";
  // The heap as the program sets it up, so that both measure what the program does.
  PrepareHeap();
  InitializeCodecModule();
  if (!VorbisFunctions) {
    std::fprintf(stderr, "codec libraries not found\n");
    return 1;
  }
  LoadDefaultFpuControl();
  const auto pcm = hibarune::test::SynthesizeMusic(seconds);
  std::printf("%.1f s of 16-bit stereo 44100 Hz, %d runs each, alternating\n", seconds, runs);
  std::printf("%8s %10s %10s %7s %10s %10s %7s %8s\n", "quality", "pipe wall", "direct", "ratio", "pipe cpu", "direct",
              "ratio", "speed");
  for (const float quality : {-0.1f, 0.5f, 1.0f}) {
    std::vector<double> pipeWall, directWall, pipeCpu, directCpu;
    std::size_t pipeBytes = 0, directBytes = 0;
    for (int run = 0; run < runs; ++run) {
      // Which goes first alternates too, so that neither always runs on a warmed cache.
      for (int k = 0; k < 2; ++k) {
        TMemoryStream out;
        if ((run + k) % 2 == 0) {
          const Timing t = Measure([&] {
            if (noiseFloor)
              EncodeDirect(SegmentsOf(pcm), quality, out);
            else
              EncodeThroughEncoder(SegmentsOf(pcm), quality, out);
          });
          pipeWall.push_back(t.wall);
          pipeCpu.push_back(t.cpu);
          pipeBytes = out.Bytes().size();
        } else {
          const Timing t = Measure([&] { EncodeDirect(SegmentsOf(pcm), quality, out); });
          directWall.push_back(t.wall);
          directCpu.push_back(t.cpu);
          directBytes = out.Bytes().size();
        }
      }
    }
    const double pw = Median(pipeWall), dw = Median(directWall), pc = Median(pipeCpu), dc = Median(directCpu);
    std::printf("%8.1f %9.3fs %9.3fs %6.3fx %9.3fs %9.3fs %6.3fx %6.0f x   (%zu / %zu bytes)\n", quality, pw, dw,
                pw / dw, pc, dc, pc / dc, seconds / pw, pipeBytes, directBytes);
  }
  FinalizeCodecModule();
  return 0;
}
