// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/LevelPeaks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace hibarune {

// Walks the interleaved frames once, keeping a running maximum for each side; empty input gives
// {0, 0}, and channels past the second are skipped.
std::pair<std::int32_t, std::int32_t> StereoPeaks(const TSoundFormat& format, std::span<const std::uint8_t> frames) {
  if (format.BitsPerSample != 16 || format.Channels < 1)
    throw std::invalid_argument("level meters read 16-bit samples only");
  const std::size_t frameBytes = static_cast<std::size_t>(format.BlockAlign());
  const std::size_t rightAt = format.Channels > 1 ? 2 : 0;
  std::int32_t peakL = 0;
  std::int32_t peakR = 0;
  // A partial frame at the end is left out: with 4-byte frames, 10 bytes give two.
  for (std::size_t frame = 0; frame + frameBytes <= frames.size(); frame += frameBytes) {
    std::int16_t left;
    std::int16_t right;
    std::memcpy(&left, frames.data() + frame, sizeof left);
    std::memcpy(&right, frames.data() + frame + rightAt, sizeof right);
    // Widened before abs, so that -32768 gives 32768, which 16 signed bits cannot hold.
    peakL = std::max(peakL, std::abs(static_cast<std::int32_t>(left)));
    peakR = std::max(peakR, std::abs(static_cast<std::int32_t>(right)));
  }
  return {peakL, peakR};
}

}  // namespace hibarune
