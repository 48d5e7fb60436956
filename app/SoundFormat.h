// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The sound the window captures, shows and records: one format for the capture buffer, the encoder,
// the meters and every duration told to the user, so that they cannot drift apart.
#include <cstdint>

namespace hibarune {

struct TSoundFormat {
  std::int32_t SampleRate = 0;
  std::int32_t BitsPerSample = 0;
  std::int32_t Channels = 0;
  // Bytes per frame: one sample of every channel.
  constexpr std::int32_t BlockAlign() const { return Channels * (BitsPerSample / 8); }
  // Seconds that `frames` frames last.
  constexpr long double Seconds(std::uint64_t frames) const {
    return static_cast<long double>(frames) / static_cast<long double>(SampleRate);
  }
};

inline constexpr TSoundFormat RecordingFormat{44100, 16, 2};
// The capture ring: two seconds of sound, reported in five segments.
inline constexpr std::uint32_t RingMilliseconds = 2000;
inline constexpr std::uint32_t RingSegments = 5;

}  // namespace hibarune
