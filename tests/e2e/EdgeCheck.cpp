// SPDX-License-Identifier: GPL-3.0-or-later
// The sounds of the recording-edges test, and what a recording made around them holds.
//
//   hibarune_edge_check tone OUT.wav HZ SECONDS       a tone on both channels (44100 Hz, 16 bits, stereo)
//   hibarune_edge_check measure FILE.ogg HZ...        decodes FILE.ogg; prints its length in seconds,
//                                                     then for each HZ two durations: how long that
//                                                     tone sounds in it, and how long any trace of it
//
// A tone sounds in a 10 ms window when its level there (a Goertzel filter on the left channel) is at
// least half the tone's level: that holds for a window inside the tone even after Vorbis, while the
// codec's pre-echo and the spill of a neighbouring tone stay far below. A trace is a tenth of the
// tone's level (-20 dB), which a window holding even 1 ms of the tone reaches. The tones are played
// at amplitude 0.5 with 5 ms fades, so a whole tone of D seconds sounds for D within about one window.
// Frequencies that are multiples of 100 Hz fill each window with whole periods.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"

namespace {

using hibarune::test::DecodeVorbis;
using hibarune::test::ReadFileBytes;
using hibarune::test::TDecodedVorbis;

constexpr int kRate = 44100;
constexpr double kAmplitude = 0.5;
constexpr double kFadeSeconds = 0.005;
constexpr int kWindow = kRate / 100;

void Put16(std::ofstream& out, std::uint16_t v) { out.put(static_cast<char>(v & 0xff)).put(static_cast<char>(v >> 8)); }
void Put32(std::ofstream& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v & 0xffff));
  Put16(out, static_cast<std::uint16_t>(v >> 16));
}

int WriteTone(const char* path, double hz, double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  Put32(out, 36 + frames * 4);
  out.write("WAVEfmt ", 8);
  Put32(out, 16);
  Put16(out, 1);
  Put16(out, 2);
  Put32(out, kRate);
  Put32(out, kRate * 4);
  Put16(out, 4);
  Put16(out, 16);
  out.write("data", 4);
  Put32(out, frames * 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double fade = std::min({1.0, t / kFadeSeconds, (seconds - t) / kFadeSeconds});
    const auto v =
        static_cast<std::int16_t>(std::lround(32767 * kAmplitude * fade * std::sin(2 * std::numbers::pi * hz * t)));
    Put16(out, static_cast<std::uint16_t>(v));
    Put16(out, static_cast<std::uint16_t>(v));
  }
  return out ? 0 : 1;
}

// The amplitude of the `hz` component of the window, for a pure tone its peak value.
double ToneLevel(const float* samples, int count, double hz) {
  const double w = 2 * std::numbers::pi * hz / kRate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int i = 0; i < count; ++i) {
    const double s0 = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / count;
}

int Measure(const char* path, const std::vector<double>& tones) {
  const TDecodedVorbis decoded = DecodeVorbis(ReadFileBytes(path));
  if (!decoded.error.empty() || decoded.channels < 1) {
    std::fprintf(stderr, "%s: %s\n", path, decoded.error.empty() ? "no sound" : decoded.error.c_str());
    return 1;
  }
  std::vector<float> left;
  left.reserve(decoded.Frames());
  for (std::size_t i = 0; i < decoded.samples.size(); i += static_cast<std::size_t>(decoded.channels))
    left.push_back(decoded.samples[i]);
  std::printf("%.4f", static_cast<double>(left.size()) / kRate);
  for (double hz : tones) {
    int sounding = 0, trace = 0;
    for (std::size_t at = 0; at + kWindow <= left.size(); at += kWindow) {
      const double level = ToneLevel(left.data() + at, kWindow, hz);
      if (level >= kAmplitude / 2) ++sounding;
      if (level >= kAmplitude / 10) ++trace;
    }
    std::printf(" %.3f %.3f", sounding * static_cast<double>(kWindow) / kRate,
                trace * static_cast<double>(kWindow) / kRate);
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "tone" && argc == 5) return WriteTone(argv[2], std::atof(argv[3]), std::atof(argv[4]));
  if (command == "measure" && argc >= 3) {
    std::vector<double> tones;
    for (int i = 3; i < argc; ++i) tones.push_back(std::atof(argv[i]));
    return Measure(argv[2], tones);
  }
  std::fprintf(stderr, "usage: %s tone OUT.wav HZ SECONDS | measure FILE.ogg HZ...\n", argv[0]);
  return 2;
}
