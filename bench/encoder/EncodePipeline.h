// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The two ways the benchmarks encode the same PCM: through TOggVorbisEncoder exactly as the window
// drives it, and through the shortest direct libvorbis loop. Both take the sound one capture segment at
// a time from a source, so that a tool reading a file holds one segment of it, not all of it.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/Stream.h"

namespace hibarune {

// One capture segment of the window: 400 ms of 16-bit stereo at 44100 Hz.
inline constexpr std::uint32_t SegmentBytes = 70560;

// Blocks the pipeline lets wait for the worker before it feeds the next one.
inline constexpr std::int32_t BlocksAhead = 3;

// The next segment of interleaved 16-bit stereo: SegmentBytes, or fewer for the last one (whole
// frames); empty at the end. The bytes stay valid until the next call.
using TSegmentSource = std::function<std::span<const std::uint8_t>()>;

// The segments of sound held in memory, without a copy.
TSegmentSource SegmentsOf(const std::vector<std::uint8_t>& pcm);

// Hands the segments of `source` over one per 400 ms of wall time from its first call, as a live
// capture does, so that whoever encodes them sleeps between blocks as the program's worker does while
// recording.
TSegmentSource Paced(TSegmentSource source);

// BeginEncode(2, 44100, 16, quality), WriteHeader, then per segment AddDataPair and WritePages, at
// most BlocksAhead blocks ahead of the worker; EndEncode, WritePages. Needs VorbisFunctions. Only the
// benchmark programs link it (it reaches the encoder's queue; see EncodePipeline.cpp).
void EncodeThroughEncoder(const TSegmentSource& source, float quality, TStream& out);

// The same blocks through libvorbis and libogg called directly on this thread, with the same conversion
// and each page copied into memory as the encoder copies it.
void EncodeDirect(const TSegmentSource& source, float quality, TStream& out);

}  // namespace hibarune
