// SPDX-License-Identifier: GPL-3.0-or-later
// The notification thread's arithmetic on arbitrary values. Two kinds of input:
//   raw       any six numbers: the steps must never report a region that does not exist in the ring,
//             must keep the index inside the geometry, and must refuse what is outside it;
//   sequence  a device whose cursors advance through a valid geometry by arbitrary amounts, with
//             stops (and the restart after each) in between. Every report is placed in the device's
//             stream of bytes: no byte may be reported twice or before it was captured, and while
//             the cursors move less than a ring between two wake-ups no whole segment may be missed.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "capture/CaptureSteps.h"

namespace {

using hibarune::CaptureGeometryValid;
using hibarune::SegmentStep;
using hibarune::StopStep;
using hibarune::TCaptureReport;
using hibarune::TCaptureStep;

[[noreturn]] void Broken(const char* what, std::uint64_t a = 0, std::uint64_t b = 0) {
  std::fprintf(stderr, "capture step invariant broken: %s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

void Require(bool holds, const char* what, std::uint64_t a = 0, std::uint64_t b = 0) {
  if (!holds) Broken(what, a, b);
}

// What holds of any single step, whatever came before it.
void CheckSegmentShape(const TCaptureStep& step, std::uint32_t index, std::uint32_t S, std::uint32_t N, std::uint32_t B,
                       std::uint32_t c, std::uint32_t r) {
  if (!CaptureGeometryValid(index, S, N, B) || c >= B || r >= B) {
    Require(!step.Report && !step.Wrapped, "report outside the geometry");
    Require(step.SegmentIndex == index, "index moved outside the geometry", step.SegmentIndex, index);
    return;
  }
  Require(step.SegmentIndex < N, "index beyond the segments", step.SegmentIndex, N);
  if (!step.Report) {
    Require(!step.Wrapped, "a wrapped report without a first one");
    return;
  }
  const TCaptureReport report = *step.Report;
  const std::uint64_t segments = std::uint64_t{N} * S;
  // The report starts at the segment index, unless that segment starts where the device is writing
  // right now (after r, up to c): such segments are passed over, and the report starts after them.
  const std::uint64_t start = std::uint64_t{index} * S;
  const bool overwritten = start > r && start <= (c < r ? std::uint64_t{c} + B : c);
  const std::uint32_t first = report.Offset / S;
  Require(report.Offset % S == 0 && first < N, "report does not start at a segment", report.Offset, S);
  Require(first == index || overwritten, "report does not start at the segment index", report.Offset, index);
  if (overwritten && first != index) {
    // Having passed over the bytes being written (from r to c), it must not report any of them.
    const std::uint64_t writing = (std::uint64_t{c} + B - r) % B;
    const std::uint64_t fromC = (std::uint64_t{report.Offset} + B - c) % B;
    Require(fromC + report.Size + (step.Wrapped ? step.Wrapped->Size : 0) <= B - writing,
            "report runs into the bytes being written", report.Offset, c);
  }
  Require(report.Size > 0 && report.Size % S == 0, "report is not whole segments", report.Size, S);
  if (step.Wrapped) {
    Require(segments < B, "wrapped report in a ring without a tail", segments, B);
    Require(report.Offset + std::uint64_t{report.Size} == segments, "first part does not end at the last segment",
            report.Offset + std::uint64_t{report.Size}, segments);
    Require(step.Wrapped->Offset == 0, "wrapped part not at offset 0", step.Wrapped->Offset);
    Require(step.Wrapped->Size > 0 && step.Wrapped->Size % S == 0, "wrapped part is not whole segments",
            step.Wrapped->Size, S);
    Require(std::uint64_t{report.Size} + step.Wrapped->Size <= segments, "more than all the segments reported");
    Require(
        (report.Size + std::uint64_t{step.Wrapped->Size}) / S % N == (step.SegmentIndex + std::uint64_t{N} - first) % N,
        "index does not follow the reported segments");
  } else {
    Require(report.Size <= segments, "more than all the segments reported", report.Size, segments);
    if (segments < B)
      Require(report.Offset + std::uint64_t{report.Size} <= segments, "report runs into the tail of the ring");
    Require((first + std::uint64_t{report.Size} / S) % N == step.SegmentIndex, "index does not follow the report",
            step.SegmentIndex, first);
  }
}

void CheckStopShape(const TCaptureStep& step, std::uint32_t index, std::uint32_t S, std::uint32_t N, std::uint32_t B,
                    std::uint32_t r) {
  Require(step.SegmentIndex == index, "the stop step moved the index", step.SegmentIndex, index);
  Require(!step.Wrapped, "the stop step gave a wrapped report");
  if (!CaptureGeometryValid(index, S, N, B) || r >= B) {
    Require(!step.Report, "stop report outside the geometry");
    return;
  }
  Require(step.Report.has_value(), "no report at a stop");
  Require(step.Report->Offset == std::uint64_t{index} * S, "stop report does not start at the segment index");
  Require(step.Report->Size < B, "stop report of a whole ring or more", step.Report->Size, B);
  Require((step.Report->Offset + std::uint64_t{step.Report->Size}) % B == r,
          "stop report does not end at the read cursor");
}

void Raw(FuzzedDataProvider& in) {
  for (int i = 0; i < 16 && in.remaining_bytes() > 0; ++i) {
    const auto index = in.ConsumeIntegral<std::uint32_t>();
    const auto S = in.ConsumeIntegral<std::uint32_t>();
    const auto N = in.ConsumeIntegral<std::uint32_t>();
    const auto B = in.ConsumeIntegral<std::uint32_t>();
    const auto c = in.ConsumeIntegral<std::uint32_t>();
    const auto r = in.ConsumeIntegral<std::uint32_t>();
    CheckSegmentShape(SegmentStep(index, S, N, B, c, r), index, S, N, B, c, r);
    CheckStopShape(StopStep(index, S, N, B, r), index, S, N, B, r);
  }
}

// A device running through a valid geometry, modelled in absolute stream positions.
class TModel {
 public:
  TModel(std::uint32_t S, std::uint32_t N, std::uint32_t B) : S(S), N(N), B(B) {}

  // Where segment k of the run starts in the stream: laps of B bytes, N segments at the start of each.
  std::uint64_t StartOf(std::uint64_t k) const { return k / N * B + k % N * std::uint64_t{S}; }

  // The device captures `bytes` more; up to `lead` bytes of the next ones are being written already.
  // The lead never reaches round the ring to the oldest unreported segment: a thread that late finds
  // that segment torn by the next lap, and what it reports of it is beyond what the arithmetic can know.
  void Advance(std::uint64_t bytes, std::uint32_t lead) {
    read += bytes;
    const std::uint64_t pending = read - std::min(read, StartOf(next));
    const std::uint64_t room = pending < B ? B - pending - 1 : 0;
    capture = read + std::min<std::uint64_t>(lead, room);
    moved += bytes;
  }

  void Segment() {
    const auto r = static_cast<std::uint32_t>(read % B);
    const auto c = static_cast<std::uint32_t>(capture % B);
    const TCaptureStep step = SegmentStep(index, S, N, B, c, r);
    CheckSegmentShape(step, index, S, N, B, c, r);
    const bool exact = Exact();
    for (const auto& report : {step.Report, step.Wrapped}) {
      if (!report) continue;
      if (exact) {
        Require(report->Offset == StartOf(next) % B, "report is not the next unreported segment", report->Offset,
                StartOf(next) % B);
      } else {
        // After a long absence the lap is not known: take the latest one in which the region has been
        // captured in full, which is the most that can be said for the thread.
        const std::uint64_t end = std::uint64_t{report->Offset} + report->Size;
        Require(end <= read, "report names bytes not captured yet", end, read);
        const std::uint64_t k = (read - end) / B * N + report->Offset / S;
        Require(k >= next, "report goes back before what was reported", k, next);
        next = k;
      }
      const std::uint64_t start = StartOf(next);
      Require(start >= reportedEnd, "bytes reported twice", start, reportedEnd);
      Require(start + report->Size <= read, "report beyond the read cursor", start + report->Size, read);
      Require(capture - start <= B, "report of bytes already overwritten", start, capture);
      next += report->Size / S;
      reportedEnd = StartOf(next - 1) + S;
    }
    index = step.SegmentIndex;
    if (exact) {
      Require(index == next % N, "index is not the next unreported segment", index, next % N);
      // Every segment that has ended is reported, but for the last one of a lap, which ends only with
      // its lap (the bytes after it belong to no segment). A single segment never ends by a wake-up:
      // its lap ends where it began, and only the stop reports it.
      const bool lastOfLap = next % N == N - 1;
      const bool ended = StartOf(next) + S <= read && (!lastOfLap || read >= (next / N + 1) * B);
      Require(!ended || N == 1, "a captured segment was missed", next, read);
    }
    if (exact || step.Report) moved = 0;
  }

  // While the cursors moved less than a ring since the model last knew where the thread stood, and
  // nothing is being written ahead of the read cursor, the arithmetic can place every report exactly;
  // beyond that it cannot tell laps apart.
  bool Exact() const { return capture == read && moved + S + (B - std::uint64_t{N} * S) < B; }

  // Stop, its report, and the Start that begins a new run at offset 0.
  void Stop() {
    const auto r = static_cast<std::uint32_t>(read % B);
    const TCaptureStep step = StopStep(index, S, N, B, r);
    CheckStopShape(step, index, S, N, B, r);
    if (Exact() && N > 1) {
      Require(step.Report->Offset == StartOf(next) % B, "stop report is not the next unreported byte");
      Require(StartOf(next) + step.Report->Size == read, "stop report does not reach the read cursor",
              StartOf(next) + step.Report->Size, read);
    }
    read = capture = moved = next = reportedEnd = 0;
    index = 0;
  }

 private:
  const std::uint32_t S, N, B;
  std::uint64_t read = 0;
  std::uint64_t capture = 0;
  std::uint64_t moved = 0;  // bytes since the last wake-up that reported or was exact
  std::uint64_t next = 0;   // the next unreported segment of the run
  std::uint64_t reportedEnd = 0;
  std::uint32_t index = 0;
};

void Sequence(FuzzedDataProvider& in) {
  const auto N = in.ConsumeIntegralInRange<std::uint32_t>(1, 63);
  const auto S = in.ConsumeIntegralInRange<std::uint32_t>(1, 1 << 16);
  const auto tail = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<std::uint32_t>(0, 3 * S);
  const std::uint64_t B = std::uint64_t{N} * S + tail;
  if (B > hibarune::DSCBSIZE_MAX) return;
  TModel model(S, N, static_cast<std::uint32_t>(B));
  for (int i = 0; i < 256 && in.remaining_bytes() > 0; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: model.Stop(); break;
      case 1:
        // A long absence: more than a ring may pass, with a capture lead.
        model.Advance(in.ConsumeIntegralInRange<std::uint64_t>(0, 3 * B),
                      in.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(B - 1)));
        model.Segment();
        break;
      default:
        model.Advance(in.ConsumeIntegralInRange<std::uint64_t>(0, B), 0);
        model.Segment();
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    Raw(in);
  } else {
    Sequence(in);
  }
  return 0;
}
