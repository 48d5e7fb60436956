// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/WavFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <stdexcept>

namespace hibarune::test {

namespace {

// Reads and writes 16-bit stereo 44100 Hz PCM WAV files and synthesizes a test signal in the same
// byte layout, so the signal can go straight to the writer. The reader walks the chunks until it
// reaches the sound and refuses any other format; the writer puts one fixed header before the
// bytes it is given. Both build on small little-endian helpers, so the host's byte order does not
// matter. The functions share no state, and file errors are thrown as std::runtime_error.
std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
void Put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

}  // namespace

std::vector<std::uint8_t> ReadWav16Stereo44100(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size field at offset 4 is not looked at, so a file whose writer never filled it in still
  // passes.
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
    throw std::runtime_error(path + " is not a WAV file");
  bool formatOk = false;
  // A chunk header is 8 bytes, a name and a length; the condition keeps both readable and the
  // subtraction for available from going below zero.
  for (std::size_t at = 12; at + 8 <= file.size();) {
    const std::uint32_t length = Le32(file.data() + at + 4);
    const std::uint8_t* body = file.data() + at + 8;
    const std::size_t available = file.size() - at - 8;
    // The last field checked, bits per sample, ends at byte 16, so that many must be both declared
    // and present. A shorter format chunk is skipped like an unknown one.
    if (std::memcmp(file.data() + at, "fmt ", 4) == 0 && length >= 16 && available >= 16) {
      formatOk = Le16(body) == 1 && Le16(body + 2) == 2 && Le32(body + 4) == 44100 && Le16(body + 14) == 16;
      if (!formatOk) throw std::runtime_error(path + " is not 16-bit stereo 44100 Hz PCM");
    } else if (std::memcmp(file.data() + at, "data", 4) == 0) {
      if (!formatOk) throw std::runtime_error(path + ": data before format");
      // Streams written by a pipe may leave the length at its maximum: take what is there.
      const std::size_t n = std::min<std::size_t>(length, available) / 4 * 4;
      // Only whole 4-byte frames are returned: 10 bytes left give 10 / 4 * 4 = 8.
      return {body, body + n};
    }
    // Chunks start at even offsets, so an odd length is followed by a pad byte: length 5 advances
    // 8 + 5 + 1 = 14.
    at += 8 + length + (length & 1);
  }
  throw std::runtime_error(path + " has no data chunk");
}

void WriteWav16Stereo44100(const std::string& path, const std::vector<std::uint8_t>& pcm) {
  std::vector<std::uint8_t> h;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own first 8 bytes: the 44-byte header counts as 36.
  Put32(h, static_cast<std::uint32_t>(36 + pcm.size()));
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(h, 16);
  Put16(h, 1);
  Put16(h, 2);
  Put32(h, 44100);
  Put32(h, 44100 * 4);
  Put16(h, 4);
  Put16(h, 16);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  Put32(h, static_cast<std::uint32_t>(pcm.size()));
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
  out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> SynthesizeMusic(double seconds, std::uint32_t seed) {
  constexpr double Rate = 44100;
  const auto frames = static_cast<std::size_t>(seconds * Rate);
  // Root notes of a slow chord progression (A minor, F, C, G), one chord every 2 seconds.
  constexpr double Roots[] = {220.0, 174.61, 261.63, 196.0};
  constexpr double Intervals[] = {1.0, 1.189207, 1.498307, 2.0};  // root, minor third, fifth, octave
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<std::uint8_t> pcm(frames * 4);
  double clickLevel = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / Rate;
    // The chords repeat every 8 seconds; t = 5 gives index 2, 261.63 Hz.
    const double root = Roots[static_cast<std::size_t>(t / 2.0) % 4];
    double left = 0, right = 0;
    for (int k = 0; k < 4; ++k) {
      const double f = root * Intervals[k];
      // Three harmonics with falling strength make each note sound like an instrument, not a beep.
      for (int h = 1; h <= 3; ++h) {
        const double s = std::sin(2 * std::numbers::pi * f * h * t) / (h * h);
        // Even notes lean left and odd ones right, which makes the channels differ.
        left += s * (k % 2 == 0 ? 1.0 : 0.6);
        right += s * (k % 2 == 0 ? 0.6 : 1.0);
      }
    }
    const double tremolo = 0.8 + 0.2 * std::sin(2 * std::numbers::pi * 3.0 * t);
    if (i % 11025 == 0) clickLevel = 1.0;  // four beats a second
    // The level falls to about 0.00002 over the 11025 frames of a beat, so each click has died
    // away before the next.
    clickLevel *= 0.9990;
    // Three noise values are drawn per frame, in a fixed order; changing the order or number
    // changes the bytes a seed gives.
    const double click = clickLevel * noise(random) * 0.15;
    const double hiss = noise(random) * 0.01;
    const double l = 0.12 * tremolo * left + click + hiss;
    const double r = 0.12 * tremolo * right + click * 0.8 + noise(random) * 0.01;
    for (int c = 0; c < 2; ++c) {
      // The noise has no upper bound, so peaks are clamped to keep the 16-bit conversion in range.
      const double v = std::clamp((c == 0 ? l : r) * 32767.0, -32768.0, 32767.0);
      // Going through uint16_t keeps the two's complement bits for the split: -2 becomes 0xFFFE,
      // stored as FE FF.
      const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
      pcm[i * 4 + c * 2] = static_cast<std::uint8_t>(s);
      pcm[i * 4 + c * 2 + 1] = static_cast<std::uint8_t>(s >> 8);
    }
  }
  return pcm;
}

}  // namespace hibarune::test
