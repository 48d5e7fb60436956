// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/encoder/EncodePipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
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

TSegmentSource SegmentsOf(const std::vector<std::uint8_t>& pcm) {
  return [&pcm, at = std::size_t{0}]() mutable {
    const std::size_t n = std::min<std::size_t>(SegmentBytes, pcm.size() - at);
    const std::span<const std::uint8_t> segment(pcm.data() + at, n);
    at += n;
    return segment;
  };
}

TSegmentSource Paced(TSegmentSource source) {
  return [source = std::move(source), due = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
    // Capture has a block only once its 400 ms have passed; the end comes without a wait.
    due = due.value_or(std::chrono::steady_clock::now()) + std::chrono::milliseconds(400);
    const auto segment = source();
    if (!segment.empty()) std::this_thread::sleep_until(*due);
    return segment;
  };
}

void EncodeThroughEncoder(const TSegmentSource& source, float quality, TStream& out) {
  TOggVorbisEncoder encoder;
  const auto begun = std::chrono::steady_clock::now();
  std::int64_t fed = 0;
  encoder.BeginEncode(2, 44100, 16, quality);
  encoder.WriteHeader(out);
  for (auto segment = source(); !segment.empty(); segment = source()) {
    // In the program the capture thread hands over one block per 400 ms and the worker keeps ahead
    // of it, so the queue holds a block or two. Here the blocks come as fast as the worker takes
    // them, but never more than a few ahead: queueing the whole file at once would measure the heap
    // growing by its size (page faults, cache misses) rather than the encoding.
    // The program's capture thread never polls the queue. Here the feeder must wait for room, and on
    // a machine where a wake-up costs as much as a tenth of a block's encoding, polling would be
    // measured as the pipeline's cost: it sleeps about as long as the worker has been taking for all
    // but one of the queued blocks instead.
    for (std::int32_t queued; (queued = TOggVorbisEncoderTestAccess::InputCount(encoder)) >= BlocksAhead;) {
      const std::int64_t taken = fed - queued;
      const auto perBlock = taken > 0 ? (std::chrono::steady_clock::now() - begun) / taken
                                      : std::chrono::steady_clock::duration(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(
          std::max<std::chrono::steady_clock::duration>(perBlock * (queued - 1), std::chrono::milliseconds(1)));
      encoder.WritePages(out);
    }
    encoder.AddDataPair(segment.data(), static_cast<std::uint32_t>(segment.size()), nullptr, 0);
    ++fed;
    encoder.WritePages(out);
  }
  encoder.EndEncode();
  encoder.WritePages(out);
}

}  // namespace hibarune
