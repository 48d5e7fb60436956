// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The entries of the encoder's two queues: a PCM block waiting to be encoded, or one whole Ogg page
// waiting to be written. Each holds one heap copy of its bytes, made once, before any lock is taken,
// from one region or from two regions joined end to end (the two pieces of a wrapped span of the
// capture ring; a page's header and body). A block of size 0 marks the end of the sound.
#include <cstdint>
#include <memory>

#include "encoder/ChainList.h"

namespace hibarune {

class TOggVorbisEncoder_PacketData : public TChainEntry {
 public:
  // A region of size 0 is not read, so its address may be nullptr. Throws std::bad_alloc when the
  // block cannot be allocated; no entry results then.
  TOggVorbisEncoder_PacketData(const void* source, std::uint32_t size);
  TOggVorbisEncoder_PacketData(const void* source1, std::uint32_t size1, const void* source2, std::uint32_t size2);

  std::uint32_t Size() const { return FSize; }
  // Exactly Size bytes; nullptr when Size is 0.
  const std::uint8_t* Data() const { return FData.get(); }

 private:
  std::uint32_t FSize;
  std::unique_ptr<std::uint8_t[]> FData;
};

// The list class of both encoder queues: every entry linked into it is a TOggVorbisEncoder_PacketData.
class TOggVorbisEncoder_PacketDataList : public TChainList {
 public:
  TOggVorbisEncoder_PacketData* First() const {
    return static_cast<TOggVorbisEncoder_PacketData*>(TChainList::First());
  }
};

}  // namespace hibarune
