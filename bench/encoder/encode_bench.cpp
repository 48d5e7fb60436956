// encode_bench [SECONDS [RUNS]]: in one process, encodes the same music-like signal through the
// recorder's encoder pipeline and through the shortest direct libvorbis loop, alternating the two so
// that noise from other processes falls on both alike, at qualities -0.1, 0.5 and 1.0. Prints the best
// and median time of each and their ratio (the goal: the pipeline within 1.03 x the direct loop).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/encoder/EncodePipeline.h"
#include "bench/encoder/WavFile.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "platform/Fpu.h"

namespace {

template <typename F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
  InitializeCodecModule();
  if (!VorbisFunctions) {
    std::fprintf(stderr, "codec libraries not found\n");
    return 1;
  }
  LoadDefaultFpuControl();
  const auto pcm = SynthesizeMusic(seconds);
  std::printf("%.1f s of 16-bit stereo 44100 Hz, %d runs each, alternating\n", seconds, runs);
  std::printf("%8s %12s %12s %12s %12s %8s %8s\n", "quality", "pipe best", "direct best", "pipe median",
              "direct med", "best", "median");
  for (const float quality : {-0.1f, 0.5f, 1.0f}) {
    std::vector<double> pipe, direct;
    std::size_t pipeBytes = 0, directBytes = 0;
    for (int run = 0; run < runs; ++run) {
      // Which goes first alternates too, so that neither always runs on a warmed cache.
      for (int k = 0; k < 2; ++k) {
        TMemoryStream out;
        if ((run + k) % 2 == 0) {
          pipe.push_back(Seconds([&] { EncodeThroughEncoder(pcm, quality, out); }));
          pipeBytes = out.Bytes().size();
        } else {
          direct.push_back(Seconds([&] { EncodeDirect(pcm, quality, out); }));
          directBytes = out.Bytes().size();
        }
      }
    }
    const double pb = *std::min_element(pipe.begin(), pipe.end());
    const double db = *std::min_element(direct.begin(), direct.end());
    std::printf("%8.1f %11.3fs %11.3fs %11.3fs %11.3fs %7.3fx %7.3fx   (%zu / %zu bytes, %.0f x real time)\n",
                quality, pb, db, Median(pipe), Median(direct), pb / db, Median(pipe) / Median(direct), pipeBytes,
                directBytes, seconds / pb);
  }
  FinalizeCodecModule();
  return 0;
}
