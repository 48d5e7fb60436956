#include "bench/encoder/EncodePipeline.h"

#include <algorithm>

#include "encoder/OggVorbisEncoder.h"

namespace hibarune {

void EncodeThroughEncoder(const std::vector<std::uint8_t>& pcm, float quality, TStream& out) {
  TOggVorbisEncoder encoder;
  encoder.BeginEncode(2, 44100, 16, quality);
  encoder.WriteHeader(out);
  for (std::size_t at = 0; at < pcm.size(); at += SegmentBytes) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(SegmentBytes, pcm.size() - at));
    encoder.AddDataPair(pcm.data() + at, n, nullptr, 0);
    encoder.WritePages(out);
  }
  encoder.EndEncode();
  encoder.WritePages(out);
}

}  // namespace hibarune
