// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Just enough of WAV for the encoder's benchmarks and tests: 16-bit stereo 44100 Hz PCM, the format the
// recorder captures, and a music-like test signal so that nothing has to be downloaded.
#include <cstdint>
#include <string>
#include <vector>

namespace hibarune::test {

// The data chunk of a 16-bit stereo 44100 Hz PCM WAV file, as interleaved little-endian bytes. Throws
// std::runtime_error for anything else.
std::vector<std::uint8_t> ReadWav16Stereo44100(const std::string& path);
void WriteWav16Stereo44100(const std::string& path, const std::vector<std::uint8_t>& pcm);

// Interleaved 16-bit stereo at 44100 Hz: a few chords of harmonic tones with a slow tremolo, a
// little noise and a quiet drum-like click, different left and right. Deterministic for a seed.
std::vector<std::uint8_t> SynthesizeMusic(double seconds, std::uint32_t seed = 1);

}  // namespace hibarune::test
