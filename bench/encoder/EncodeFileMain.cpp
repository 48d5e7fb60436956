// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/encoder/EncodeFileMain.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "bench/encoder/WavSegments.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "platform/Fpu.h"
#include "platform/Heap.h"

namespace hibarune {

namespace {

// Runs one encoding of a WAV file and measures it. The source lambda pulls segments from
// TWavSegments and counts their bytes, the given encode function drains it into the output file,
// and the byte count, the steady clock and getrusage give the printed figures. An exception ends
// the run with status 1, but the codec is still released.
double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

}  // namespace

int EncodeFileMain(int argc, char** argv, TEncodeSegments encode) {
  const bool paced = argc > 1 && std::string_view(argv[1]) == "--paced";
  // Dropping the flag puts the two file names and the quality at argv[1] to argv[3] in both forms;
  // argc falls from 5 to 4.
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
  // Both tools load the codec as the program does, so that their start-up costs the same.
  InitializeCodecModule();
  LoadDefaultFpuControl();
  int status = 0;
  try {
    TWavSegments wav(argv[1]);
    std::uint64_t bytes = 0;
    TSegmentSource source = [&] {
      const auto segment = wav.Next(SegmentBytes);
      bytes += segment.size();
      return segment;
    };
    // Pacing wraps the counting source, so bytes grows the same way with or without it.
    if (paced) source = Paced(std::move(source));
    const float quality = std::strtof(argv[3], nullptr);
    const auto start = std::chrono::steady_clock::now();
    {
      TFileStream out(argv[2]);
      encode(source, quality, out);
      // Closing the file counts towards the time taken, as the clock is read only after this
      // block.
      out.Close();
    }
    const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // At 4 bytes a frame and 44100 frames a second, a full segment of 70560 bytes adds 0.4 s.
    const double audio = static_cast<double>(bytes) / 4 / 44100;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double user = Seconds(usage.ru_utime), system = Seconds(usage.ru_stime);
    std::printf(
        "audio %.3f s, time %.3f s, speed %.1f x real time; process cpu %.3f s (user %.3f + sys %.3f), %ld minor "
        "faults, %ld KB resident at most\n",
        audio, taken, audio / taken, user + system, user, system, usage.ru_minflt, usage.ru_maxrss);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  FinalizeCodecModule();
  return status;
}

}  // namespace hibarune
