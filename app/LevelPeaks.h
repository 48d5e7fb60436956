// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The peak of the newest sound, which a meter shows.
#include <cstdint>
#include <span>
#include <utility>

#include "app/SoundFormat.h"

namespace hibarune {

// The largest magnitude of the left and right channels (the first two; a mono frame's one channel for
// both) in interleaved frames of `format`, 0 to 32768. Only 16-bit samples are read: another sample
// size raises std::invalid_argument rather than showing noise.
std::pair<std::int32_t, std::int32_t> StereoPeaks(const TSoundFormat& format, std::span<const std::uint8_t> frames);

}  // namespace hibarune
