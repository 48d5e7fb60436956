#pragma once
// The two ways the benchmarks encode the same PCM: through TOggVorbisEncoder exactly as the window
// drives it, and through the shortest direct libvorbis loop.
#include <cstdint>
#include <vector>

#include "platform/Stream.h"

namespace hibarune {

// One capture segment of the window: 400 ms of 16-bit stereo at 44100 Hz.
inline constexpr std::uint32_t SegmentBytes = 70560;

// Blocks the pipeline lets wait for the worker before it feeds the next one.
inline constexpr std::int32_t BlocksAhead = 3;

// BeginEncode(2, 44100, 16, quality), WriteHeader, then per segment AddDataPair and WritePages, at
// most BlocksAhead blocks ahead of the worker; EndEncode, WritePages. Needs VorbisFunctions. Only the
// benchmark programs link it (it reaches the encoder's queue; see EncodePipeline.cpp).
// With paced set, the blocks come one per 400 ms of wall time, as a live capture hands them over, so the
// worker sleeps between blocks as it does while recording.
void EncodeThroughEncoder(const std::vector<std::uint8_t>& pcm, float quality, TStream& out, bool paced = false);

// The same blocks through libvorbis and libogg called directly on this thread, with the same conversion
// and each page copied into memory as the encoder copies it.
void EncodeDirect(const std::vector<std::uint8_t>& pcm, float quality, TStream& out);

}  // namespace hibarune
