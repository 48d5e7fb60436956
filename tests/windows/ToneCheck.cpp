// SPDX-License-Identifier: GPL-3.0-or-later
// The known tone of the Windows end-to-end tests, and the check that a recording holds it where it
// was played.
//
//   hibarune_tone_check write OUT.wav SECONDS
//       writes a 1000 Hz tone at half scale on both channels (44100 Hz, 16 bits, stereo)
//   hibarune_tone_check check FILE.wav LENGTH ONSET
//       reads a recording decoded on Linux (oggdec: 16-bit WAV) and prints its length, where the tone
//       starts and its frequency; fails unless the file is 2 channels at 44100 Hz, LENGTH seconds long within 0.05 s,
//       the tone starts ONSET seconds in within 0.15 s (the clicks and the player are timed from the shell), its
//       frequency is 1000 Hz within 1 Hz and its level half scale within 1 dB on each channel
//
// A missing or doubled 400 ms capture block shows as a wrong length or onset; samples read at a
// wrong rate or size as a wrong frequency or level.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string_view>
#include <vector>

namespace {

constexpr int Rate = 44100;
constexpr int Channels = 2;
constexpr double ToneHz = 1000.0;
constexpr double Amplitude = 0.5;
constexpr double MaxLengthError = 0.05;
constexpr double MaxOnsetError = 0.15;
constexpr double MaxHzError = 1.0;
constexpr double MaxLevelErrorDb = 1.0;

void Put16(std::ofstream& out, std::uint16_t v) { out.put(static_cast<char>(v & 0xff)).put(static_cast<char>(v >> 8)); }
void Put32(std::ofstream& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v & 0xffff));
  Put16(out, static_cast<std::uint16_t>(v >> 16));
}

int Write(const char* path, double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * Rate);
  std::ofstream out(path, std::ios::binary);
  const std::uint32_t bytes = frames * Channels * 2;
  out.write("RIFF", 4);
  Put32(out, 36 + bytes);
  out.write("WAVEfmt ", 8);
  Put32(out, 16);
  Put16(out, 1);
  Put16(out, Channels);
  Put32(out, Rate);
  Put32(out, Rate * Channels * 2);
  Put16(out, Channels * 2);
  Put16(out, 16);
  out.write("data", 4);
  Put32(out, bytes);
  // Whole cycles with a 5 ms fade at each end, so that neither edge clicks.
  const double fade = 0.005 * Rate;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double edge = std::min({1.0, i / fade, (frames - 1 - i) / fade});
    const double v = Amplitude * edge * std::sin(2 * std::numbers::pi * ToneHz * i / Rate);
    const auto sample = static_cast<std::int16_t>(std::lround(v * 32767));
    for (int c = 0; c < Channels; ++c) Put16(out, static_cast<std::uint16_t>(sample));
  }
  return out ? 0 : 1;
}

std::uint32_t Get32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t Get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

int Check(const char* path, double length, double onset) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (wav.size() < 12 || std::string_view(reinterpret_cast<const char*>(wav.data()), 4) != "RIFF") {
    std::fprintf(stderr, "%s is no WAV file\n", path);
    return 1;
  }
  // The chunks after the header: "fmt " with the format, "data" with the frames.
  int channelCount = 0, bits = 0;
  std::uint32_t rate = 0;
  const unsigned char* data = nullptr;
  std::size_t dataSize = 0;
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::string_view id(reinterpret_cast<const char*>(&wav[at]), 4);
    const std::size_t size = std::min<std::size_t>(Get32(&wav[at + 4]), wav.size() - at - 8);
    if (id == "fmt " && size >= 16) {
      channelCount = Get16(&wav[at + 10]);
      rate = Get32(&wav[at + 12]);
      bits = Get16(&wav[at + 22]);
    } else if (id == "data") {
      data = &wav[at + 8];
      dataSize = size;
    }
    at += 8 + size + (size & 1);
  }
  if (channelCount != Channels || rate != Rate || bits != 16 || data == nullptr) {
    std::fprintf(stderr, "%d channels of %d bits at %u Hz\n", channelCount, bits, rate);
    return 1;
  }
  std::vector<float> channels[Channels];
  for (std::size_t i = 0; i + 4 <= dataSize; i += 4)
    for (int c = 0; c < Channels; ++c)
      channels[c].push_back(static_cast<std::int16_t>(Get16(data + i + 2 * c)) / 32768.0f);
  const double seconds = static_cast<double>(channels[0].size()) / Rate;
  // A negative LENGTH: a take that ended without a stop (a killed program's), of no known length.
  bool good = length < 0 || std::fabs(seconds - length) <= MaxLengthError;
  if (length < 0)
    std::printf("length %.3f s\n", seconds);
  else
    std::printf("length %.3f s (clicks %.3f s apart)\n", seconds, length);
  for (int c = 0; c < Channels; ++c) {
    const std::vector<float>& s = channels[c];
    // The tone is where the signal first exceeds a quarter of its amplitude, to its last such sample.
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (std::fabs(s[i]) > Amplitude / 4) {
        if (first == s.size()) first = i;
        last = i;
      }
    if (first == s.size() || last - first < Rate / 2) {
      std::printf("channel %d: no tone of half a second or more\n", c);
      good = false;
      continue;
    }
    // Frequency from the rising zero crossings of the tone's middle, interpolated between samples.
    const std::size_t from = first + Rate / 10, to = last - Rate / 10;
    double firstCrossing = -1, lastCrossing = -1;
    int crossings = 0;
    double power = 0;
    for (std::size_t i = from; i < to; ++i) {
      power += static_cast<double>(s[i]) * s[i];
      if (s[i] < 0 && s[i + 1] >= 0) {
        const double at = static_cast<double>(i) + s[i] / (s[i] - s[i + 1]);
        if (firstCrossing < 0) firstCrossing = at;
        lastCrossing = at;
        ++crossings;
      }
    }
    const double hz = crossings > 1 ? (crossings - 1) * Rate / (lastCrossing - firstCrossing) : 0;
    const double levelDb = 20 * std::log10(std::sqrt(2 * power / static_cast<double>(to - from)) / Amplitude);
    const double start = static_cast<double>(first) / Rate;
    std::printf("channel %d: tone from %.3f s (played at %.3f s) to %.3f s, %.2f Hz, level %+.2f dB\n", c, start, onset,
                static_cast<double>(last) / Rate, hz, levelDb);
    good = good && std::fabs(start - onset) <= MaxOnsetError && std::fabs(hz - ToneHz) <= MaxHzError &&
           std::fabs(levelDb) <= MaxLevelErrorDb;
  }
  std::puts(good ? "the recording holds the tone where it was played" : "FAIL: the recording differs");
  return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "write") return Write(argv[2], std::atof(argv[3]));
  if (argc == 5 && std::string_view(argv[1]) == "check") return Check(argv[2], std::atof(argv[3]), std::atof(argv[4]));
  std::fprintf(stderr, "usage: %s write OUT.wav SECONDS | check FILE.wav LENGTH ONSET\n", argv[0]);
  return 2;
}
