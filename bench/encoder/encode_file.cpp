// encode_file [--paced] IN.wav OUT.ogg QUALITY: encodes a 16-bit stereo 44100 Hz WAV file through the recorder's
// encoder, fed in 400 ms blocks with the pages written between blocks, as the window does while
// recording, a few blocks ahead of the encoder's worker. Prints the audio length, the time taken, the
// speed as a multiple of real time, and what the whole process cost: CPU time (user plus system, every
// thread) and minor page faults, from start to end. encode_bench puts the same pipeline beside the
// direct libvorbis loop in one process. --paced hands over one block per 400 ms of wall time, as a live
// capture does, so the cost of the worker sleeping between blocks shows beside the unpaced figure.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "bench/encoder/EncodePipeline.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "platform/Fpu.h"
#include "platform/Heap.h"
#include "tests/support/WavFile.h"

int main(int argc, char** argv) {
  using namespace hibarune;
  const bool paced = argc > 1 && std::string_view(argv[1]) == "--paced";
  if (paced) {
    --argc;
    ++argv;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s [--paced] IN.wav OUT.ogg QUALITY\n", argv[0]);
    return 2;
  }
  // The heap as the program sets it up, so that both measure what the program does.
  PrepareHeap();
  InitializeCodecModule();
  LoadDefaultFpuControl();
  int status = 0;
  try {
    const auto pcm = hibarune::test::ReadWav16Stereo44100(argv[1]);
    const float quality = std::strtof(argv[3], nullptr);
    const auto start = std::chrono::steady_clock::now();
    {
      TFileStream out(argv[2]);
      EncodeThroughEncoder(pcm, quality, out, paced);
    }
    const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double audio = static_cast<double>(pcm.size()) / 4 / 44100;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    std::printf("audio %.3f s, time %.3f s, speed %.1f x real time; process cpu %.3f s (user+sys), %ld minor faults\n",
                audio, taken, audio / taken, cpu, usage.ru_minflt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  FinalizeCodecModule();
  return status;
}
