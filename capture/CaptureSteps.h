// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The arithmetic of the notification thread, apart from any device: which region of the ring a
// wake-up reports, and where segment counting goes on. Both steps are pure functions of the segment
// index, the geometry (S bytes a segment, N segments, a ring of B bytes) and the cursors, so they can
// be run on chosen values (tests, fuzzing) exactly as the thread runs them.
//
// Geometry the capture object makes: 1 <= N, 1 <= S, N * S <= B <= DSCBSIZE_MAX, SegmentIndex < N, and
// cursors inside the ring. Outside that (a driver returning a cursor beyond the ring, a fuzzer's
// values) a step reports nothing and leaves the index as it was, rather than report bytes that do not
// exist. The sums are formed in 64 bits, so no value of the arguments overflows.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "capture/driver/CaptureInterface.h"

namespace hibarune {

struct TCaptureReport {
  std::uint32_t Offset;  // where the region starts in the ring
  std::uint32_t Size;    // bytes; the region goes on at offset 0 when it runs past the end

  friend constexpr bool operator==(const TCaptureReport&, const TCaptureReport&) = default;
};

struct TCaptureStep {
  std::optional<TCaptureReport> Report;  // none: OnCapture is not raised
  // A second report from offset 0, raised right after the first. Only when the ring is longer than
  // its N segments and a run of completed segments goes on past the last one: the bytes between the
  // last segment and the end of the ring belong to no segment, so one region running on at offset 0
  // would report them and leave out as many bytes at the end of the run.
  std::optional<TCaptureReport> Wrapped;
  std::uint32_t SegmentIndex;  // the index after the step
};

constexpr bool CaptureGeometryValid(std::uint32_t SegmentIndex, std::uint32_t S, std::uint32_t N, std::uint32_t B) {
  return N >= 1 && S >= 1 && SegmentIndex < N && std::uint64_t{N} * S <= B && B <= DSCBSIZE_MAX;
}

// A segment event woke the thread; c and r are the capture and read cursors.
//
// Segments are counted as a stream: segment k (k may pass N) starts at (k div N) * B + (k mod N) * S
// of the lap in which the next unreported segment starts. When N * S = B this is k * S, and the step is
// plain arithmetic on "next", the offset of the first unreported byte; when the ring is longer, the
// bytes after the last segment belong to no segment and are stepped over, never counted as one, and
// the last segment is reported once the ring wraps, when the event at offset 0 fires.
constexpr TCaptureStep SegmentStep(std::uint32_t SegmentIndex, std::uint32_t S, std::uint32_t N, std::uint32_t B,
                                   std::uint32_t c, std::uint32_t r) {
  if (!CaptureGeometryValid(SegmentIndex, S, N, B) || c >= B || r >= B)
    return {std::nullopt, std::nullopt, SegmentIndex};
  const std::uint64_t s = S;
  const std::uint64_t n = N;
  const std::uint64_t b = B;
  const auto startOf = [&](std::uint64_t k) { return k / n * b + k % n * s; };
  // How many segments start at or before x, and how many end at or before x.
  const auto startedBy = [&](std::uint64_t x) { return x / b * n + std::min<std::uint64_t>(n, x % b / s + 1); };
  // The last segment of a lap counts as ended only when the lap does: while r stands in the bytes
  // after the last segment, index 0 must still mean the next lap's first segment, not this lap's.
  const auto endedBy = [&](std::uint64_t x) { return x / b * n + std::min<std::uint64_t>(n - 1, x % b / s); };

  std::uint64_t k = SegmentIndex;
  std::uint64_t read = r;
  std::uint64_t capture = c < r ? std::uint64_t{c} + b : c;
  // Segments that start where the device is writing right now (after r, up to and including c) are
  // being overwritten: pass over all of them; the next one starts beyond c.
  if (startOf(k) > read && startOf(k) <= capture) k = startedBy(capture);
  // The next segment lies ahead of r only because r has wrapped since: r counts a lap further.
  if (startOf(k) > read) read += b;
  const std::uint64_t ended = endedBy(read);
  const std::uint64_t count = ended > k ? ended - k : 0;
  const auto index = static_cast<std::uint32_t>(k % n);
  if (count == 0) return {std::nullopt, std::nullopt, index};
  const auto after = static_cast<std::uint32_t>((k + count) % n);
  if (n * s < b && index + count > n) {
    const std::uint64_t first = n - index;
    return {TCaptureReport{index * S, static_cast<std::uint32_t>(first * s)},
            TCaptureReport{0, static_cast<std::uint32_t>((count - first) * s)}, after};
  }
  return {TCaptureReport{index * S, static_cast<std::uint32_t>(count * s)}, std::nullopt, after};
}

// The stop event woke the thread; r is the read cursor. The report runs from the next unreported
// segment to r, whatever its length (0 included), and the index stays: the next Start resets it.
constexpr TCaptureStep StopStep(std::uint32_t SegmentIndex, std::uint32_t S, std::uint32_t N, std::uint32_t B,
                                std::uint32_t r) {
  if (!CaptureGeometryValid(SegmentIndex, S, N, B) || r >= B) return {std::nullopt, std::nullopt, SegmentIndex};
  const std::uint32_t start = SegmentIndex * S;
  const std::uint32_t end = r < start ? r + B : r;
  return {TCaptureReport{start, end - start}, std::nullopt, SegmentIndex};
}

}  // namespace hibarune
