// SPDX-License-Identifier: GPL-3.0-or-later
#include "encoder/PcmConversion.h"

namespace hibarune {

namespace {

// Integers of up to 24 bits are exact in a float, so the division is the one rounding. A 32-bit sample
// is rounded when it becomes a float, but the divisor is a power of two, so dividing by it is exact and
// the result is still the exact quotient rounded once.
template <typename Sample, typename Unsigned>
void Convert(const std::uint8_t* p, std::uint32_t frames, int channels, float scale, float* const* buffers) {
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      Unsigned u = 0;
      for (unsigned k = 0; k < sizeof(Sample); ++k) u |= static_cast<Unsigned>(Unsigned(p[k]) << (8 * k));
      p += sizeof(Sample);
      buffers[c][i] = static_cast<float>(static_cast<Sample>(u)) / scale;
    }
  }
}

// The system's own format, two channels of 16 bits, gets a loop the compiler can unroll.
void ConvertStereo16(const std::uint8_t* p, std::uint32_t frames, float* left, float* right) {
  for (std::uint32_t i = 0; i < frames; ++i, p += 4) {
    left[i] = static_cast<float>(static_cast<std::int16_t>(std::uint16_t(p[0] | (p[1] << 8)))) / 32768.0f;
    right[i] = static_cast<float>(static_cast<std::int16_t>(std::uint16_t(p[2] | (p[3] << 8)))) / 32768.0f;
  }
}

}  // namespace

void ConvertPcmToFloat(const std::uint8_t* samples, std::uint32_t frames, int channels, int bytesPerSample,
                       float* const* buffers) {
  switch (bytesPerSample) {
    case 1: Convert<std::int8_t, std::uint8_t>(samples, frames, channels, 128.0f, buffers); break;
    case 2:
      if (channels == 2)
        ConvertStereo16(samples, frames, buffers[0], buffers[1]);
      else
        Convert<std::int16_t, std::uint16_t>(samples, frames, channels, 32768.0f, buffers);
      break;
    case 4: Convert<std::int32_t, std::uint32_t>(samples, frames, channels, 2147483648.0f, buffers); break;
    default: break;
  }
}

}  // namespace hibarune
