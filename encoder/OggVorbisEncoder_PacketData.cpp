// SPDX-License-Identifier: GPL-3.0-or-later
#include "encoder/OggVorbisEncoder_PacketData.h"

#include <cstring>
#include <limits>
#include <new>

namespace hibarune {

TOggVorbisEncoder_PacketData::TOggVorbisEncoder_PacketData(const void* source, std::uint32_t size)
    : TOggVorbisEncoder_PacketData(source, size, nullptr, 0) {}

TOggVorbisEncoder_PacketData::TOggVorbisEncoder_PacketData(const void* source1, std::uint32_t size1,
                                                           const void* source2, std::uint32_t size2)
    : FSize(size1 + size2) {
  // The joined size must fit the 32-bit Size; a wrapped sum would copy past the block.
  if (size1 > std::numeric_limits<std::uint32_t>::max() - size2) throw std::bad_alloc();
  // Uninitialised on purpose: every byte is copied in below, and this runs once per captured block.
  if (FSize != 0) FData.reset(new std::uint8_t[FSize]);
  if (size1 != 0) std::memcpy(FData.get(), source1, size1);
  if (size2 != 0) std::memcpy(FData.get() + size1, source2, size2);
}

}  // namespace hibarune
