#include "bench/encoder/EncodePipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "encoder/OggVorbisEncoder.h"

namespace hibarune {

// The length of the encoder's block queue, read the way the encoder's tests read it. Only the
// benchmark programs compile this file, so the tests' own definition of the friend never meets it.
struct TOggVorbisEncoderTestAccess {
  static std::int32_t InputCount(TOggVorbisEncoder& encoder) {
    std::lock_guard lock(encoder.QueueLock);
    return encoder.InputQueue.Count();
  }
};

void EncodeThroughEncoder(const std::vector<std::uint8_t>& pcm, float quality, TStream& out, bool paced) {
  TOggVorbisEncoder encoder;
  auto due = std::chrono::steady_clock::now();
  encoder.BeginEncode(2, 44100, 16, quality);
  encoder.WriteHeader(out);
  for (std::size_t at = 0; at < pcm.size(); at += SegmentBytes) {
    // In the program the capture thread hands over one block per 400 ms and the worker keeps ahead
    // of it, so the queue holds a block or two. Here the blocks come as fast as the worker takes
    // them, but never more than a few ahead: queueing the whole file at once would measure the heap
    // growing by its size (page faults, cache misses) rather than the encoding.
    while (TOggVorbisEncoderTestAccess::InputCount(encoder) >= BlocksAhead) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      encoder.WritePages(out);
    }
    if (paced) {
      due += std::chrono::milliseconds(400);
      std::this_thread::sleep_until(due);
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(SegmentBytes, pcm.size() - at));
    encoder.AddDataPair(pcm.data() + at, n, nullptr, 0);
    encoder.WritePages(out);
  }
  encoder.EndEncode();
  encoder.WritePages(out);
}

}  // namespace hibarune
