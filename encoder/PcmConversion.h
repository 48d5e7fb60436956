// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Conversion of captured PCM into libvorbis's analysis buffer: interleaved frames of little-endian
// signed integers, one sample per channel in channel order, into one float array per channel.
#include <cstdint>

namespace hibarune {

// Converts `frames` whole frames of `channels` samples, each `bytesPerSample` bytes wide (1: signed 8-bit,
// not offset by 128; 2: signed 16-bit; 4: signed 32-bit), to floats in [-1, 1): the sample divided by
// 128, 32768 or 2147483648. Each quotient is rounded once, to nearest. Other widths convert nothing.
// buffers[c] must have room for `frames` values.
void ConvertPcmToFloat(const std::uint8_t* samples, std::uint32_t frames, int channels, int bytesPerSample,
                       float* const* buffers);

}  // namespace hibarune
