#pragma once
// PUBLIC CONTRACT DRAFT — the encoder's owner fills in the private part and the comments.
#include <cstdint>

#include "platform/Stream.h"
#include "platform/Thread.h"

namespace hibarune {

class TOggVorbisEncoder {
 public:
  TOggVorbisEncoder();   // throws Exception("処理に必要な DLL（ogg.dll, vorbis.dll, vorbisenc.dll）が見つかりません。") without VorbisFunctions
  ~TOggVorbisEncoder();  // ends an open encoding first; its remaining pages are discarded

  void BeginEncode(std::int32_t Channels, std::int32_t SampleRate, std::int32_t BitsPerSample, float Quality);
  void WriteHeader(TStream& destination);
  void AddData(const void* source, std::uint32_t size);
  void AddDataPair(const void* source1, std::uint32_t size1, const void* source2, std::uint32_t size2);
  void WritePages(TStream& destination);
  void EndEncode();
  bool Encoding() const;  // true while an encoding is open (the worker exists)

  // ... private part: the encoder's owner
};

}  // namespace hibarune
