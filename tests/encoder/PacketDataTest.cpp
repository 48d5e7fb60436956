// SPDX-License-Identifier: GPL-3.0-or-later
// A queued block of sound: the copy of one or two regions of the capture ring.
#include "encoder/OggVorbisEncoder_PacketData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace hibarune::test {
namespace {

struct TRegionCase {
  std::uint32_t size1, size2;
};

class PacketDataRegions : public testing::TestWithParam<TRegionCase> {};

TEST_P(PacketDataRegions, HoldsTheFirstRegionThenTheSecond) {
  const auto [size1, size2] = GetParam();
  const std::uint8_t first[] = {1, 2, 3};
  const std::uint8_t second[] = {10, 20, 30, 40, 50};
  // A region of size 0 is not read: pass an address that must not be touched.
  const void* source1 = size1 ? first : nullptr;
  const void* source2 = size2 ? second : nullptr;
  TOggVorbisEncoder_PacketData data(source1, size1, source2, size2);
  ASSERT_EQ(data.Size(), size1 + size2);
  std::vector<std::uint8_t> expected(first, first + size1);
  expected.insert(expected.end(), second, second + size2);
  if (expected.empty()) {
    EXPECT_EQ(data.Data(), nullptr);
  } else {
    EXPECT_EQ(std::vector<std::uint8_t>(data.Data(), data.Data() + data.Size()), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PacketDataRegions,
                         testing::Values(TRegionCase{3, 0}, TRegionCase{0, 5}, TRegionCase{3, 5}, TRegionCase{0, 0}));

TEST(PacketData, OneRegionCopiesItAndSizeZeroHoldsNothing) {
  std::uint8_t bytes[] = {7, 8, 9, 10};
  TOggVorbisEncoder_PacketData data(bytes, 4);
  bytes[0] = 0;  // a copy, not a view
  ASSERT_EQ(data.Size(), 4u);
  EXPECT_EQ(std::memcmp(data.Data(), "\x07\x08\x09\x0a", 4), 0);
  TOggVorbisEncoder_PacketData empty(nullptr, 0);
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(empty.Data(), nullptr);
}

TEST(PacketData, AJoinedSizeBeyond32BitsIsRefused) {
  const std::uint8_t byte = 0;
  EXPECT_THROW(TOggVorbisEncoder_PacketData(&byte, 0xFFFFFFFFu, &byte, 2), std::bad_alloc);
}

}  // namespace
}  // namespace hibarune::test
