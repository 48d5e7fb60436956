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
  const auto begun = std::chrono::steady_clock::now();
  auto due = begun;
  encoder.BeginEncode(2, 44100, 16, quality);
  encoder.WriteHeader(out);
  for (std::size_t at = 0; at < pcm.size(); at += SegmentBytes) {
    // In the program the capture thread hands over one block per 400 ms and the worker keeps ahead
    // of it, so the queue holds a block or two. Here the blocks come as fast as the worker takes
    // them, but never more than a few ahead: queueing the whole file at once would measure the heap
    // growing by its size (page faults, cache misses) rather than the encoding.
    // The program's capture thread never polls the queue. Here the feeder must wait for room, and on
    // a machine where a wake-up costs as much as a tenth of a block's encoding, polling would be
    // measured as the pipeline's cost: it sleeps about as long as the worker has been taking for all
    // but one of the queued blocks instead.
    for (std::int32_t queued; (queued = TOggVorbisEncoderTestAccess::InputCount(encoder)) >= BlocksAhead;) {
      const auto taken = static_cast<std::int64_t>(at / SegmentBytes) - queued;
      const auto perBlock = taken > 0 ? (std::chrono::steady_clock::now() - begun) / taken
                                      : std::chrono::steady_clock::duration(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(
          std::max<std::chrono::steady_clock::duration>(perBlock * (queued - 1), std::chrono::milliseconds(1)));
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
