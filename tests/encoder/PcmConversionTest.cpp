// SPDX-License-Identifier: GPL-3.0-or-later
// Conversion of interleaved PCM into the encoder's analysis buffers, value by value and frame by frame.
#include "encoder/PcmConversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace hibarune::test {
namespace {

struct TConversionCase {
  int bytesPerSample;
  std::vector<std::uint8_t> sample;  // little-endian
  float expected;
};

class Conversion : public testing::TestWithParam<TConversionCase> {};

TEST_P(Conversion, DividesTheExactIntegerAndRoundsOnce) {
  const auto& c = GetParam();
  // Mono, and the same sample on both channels of a stereo frame.
  float mono = -7.0f;
  float* monoBuffers[] = {&mono};
  ConvertPcmToFloat(c.sample.data(), 1, 1, c.bytesPerSample, monoBuffers);
  EXPECT_EQ(mono, c.expected);
  std::vector<std::uint8_t> frame = c.sample;
  frame.insert(frame.end(), c.sample.begin(), c.sample.end());
  float left = -7.0f, right = -7.0f;
  float* stereoBuffers[] = {&left, &right};
  ConvertPcmToFloat(frame.data(), 1, 2, c.bytesPerSample, stereoBuffers);
  EXPECT_EQ(left, c.expected);
  EXPECT_EQ(right, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Conversion,
    testing::Values(TConversionCase{2, {0x00, 0x80}, -1.0f}, TConversionCase{2, {0xFF, 0x7F}, 0.999969482421875f},
                    TConversionCase{2, {0x01, 0x00}, 1.0f / 32768.0f},
                    TConversionCase{2, {0xFF, 0xFF}, -1.0f / 32768.0f}, TConversionCase{2, {0x00, 0x00}, 0.0f},
                    TConversionCase{1, {0x80}, -1.0f}, TConversionCase{1, {0x7F}, 0.9921875f},
                    TConversionCase{1, {0x00}, 0.0f}, TConversionCase{4, {0x00, 0x00, 0x00, 0x80}, -1.0f},
                    TConversionCase{4, {0xFF, 0xFF, 0xFF, 0x7F}, 1.0f},
                    TConversionCase{4, {0x01, 0x00, 0x00, 0x00}, 0x1p-31f},
                    // 2^24 + 1: not a float, rounds to even (2^24) before the exact division by 2^31.
                    TConversionCase{4, {0x01, 0x00, 0x00, 0x01}, 0x1p-7f}));

TEST(ConversionLayout, FramesAreSplitIntoChannelsInOrder) {
  // Three channels of 16 bits (the general path) and two (the system's own): sample n of frame i
  // goes to channel n at position i.
  for (int channels : {2, 3}) {
    constexpr std::uint32_t Frames = 5;
    std::vector<std::uint8_t> pcm;
    for (std::uint32_t i = 0; i < Frames; ++i)
      for (int c = 0; c < channels; ++c) {
        const auto s = static_cast<std::int16_t>(1000 * c + static_cast<int>(i) - 2000);
        pcm.push_back(static_cast<std::uint8_t>(s));
        pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
      }
    std::vector<std::vector<float>> buffers(static_cast<std::size_t>(channels), std::vector<float>(Frames));
    std::vector<float*> pointers;
    for (auto& b : buffers) pointers.push_back(b.data());
    ConvertPcmToFloat(pcm.data(), Frames, channels, 2, pointers.data());
    for (int c = 0; c < channels; ++c)
      for (std::uint32_t i = 0; i < Frames; ++i)
        EXPECT_EQ(buffers[static_cast<std::size_t>(c)][i],
                  static_cast<float>(1000 * c + static_cast<int>(i) - 2000) / 32768.0f)
            << channels << " channels, channel " << c << ", frame " << i;
  }
}

TEST(ConversionLayout, OtherWidthsConvertNothing) {
  const std::uint8_t pcm[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  float left[2] = {-5, -5}, right[2] = {-5, -5};
  float* buffers[] = {left, right};
  ConvertPcmToFloat(pcm, 2, 2, 3, buffers);
  EXPECT_EQ(left[0], -5);
  EXPECT_EQ(right[1], -5);
}

}  // namespace
}  // namespace hibarune::test
