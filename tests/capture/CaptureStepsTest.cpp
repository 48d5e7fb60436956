// SPDX-License-Identifier: GPL-3.0-or-later
// The notification thread's arithmetic on chosen cursor values, without a device.
#include <gtest/gtest.h>

#include <optional>

#include "capture/CaptureSteps.h"

namespace hibarune::test {
namespace {

constexpr std::uint32_t B = 352800;  // 2000 ms of 44100 Hz, 16 bits, 2 channels
constexpr std::uint32_t S = 70560;   // 400 ms
constexpr std::uint32_t N = 5;

struct TSegmentCase {
  const char* name;
  std::uint32_t index, s, n, b, r, c;
  std::optional<TCaptureReport> report;
  std::uint32_t indexAfter;
  std::optional<TCaptureReport> wrapped = std::nullopt;
};

const TSegmentCase segmentCases[] = {
    {"FirstSegmentComplete", 0, S, N, B, 70560, 75000, TCaptureReport{0, 70560}, 1},
    {"TwoSegmentsInOneReport", 1, S, N, B, 215000, 220000, TCaptureReport{70560, 141120}, 3},
    {"SegmentNotYetComplete", 3, S, N, B, 211680, 300000, std::nullopt, 3},
    {"LastSegmentCompletesAfterWrap", 4, S, N, B, 10000, 15000, TCaptureReport{282240, 70560}, 0},
    {"SegmentUnderCaptureCursorSkipped", 2, S, N, B, 130000, 150000, TCaptureReport{211680, 211680}, 1},
    // The event of a segment already reported stays set and wakes the thread once more.
    {"EventOfReportedSegmentGivesNothing", 1, S, N, B, 75000, 75000, std::nullopt, 1},
    // Several segments done before the thread ran, running past the end of the ring.
    {"ReportRunsPastEnd", 3, S, N, B, 80000, 80000, TCaptureReport{211680, 211680}, 1},
    // Every segment start from next up to c is skipped; the report begins beyond c.
    {"SeveralSegmentsSkipped", 1, S, N, B, 60000, 215000, TCaptureReport{282240, 70560}, 0},
    // The capture cursor wrapped while the read cursor did not: it counts a lap further.
    {"CaptureCursorWrapped", 2, S, N, B, 300000, 5000, TCaptureReport{141120, 141120}, 4},
    // r just short of segment 1 while index 1 is next: r is a lap further than segment 1's start,
    // whose start the capture cursor reaches (included), so it is skipped.
    {"CaptureCursorAtSegmentStartSkipsIt", 1, S, N, B, 70000, 70560, TCaptureReport{141120, 211680}, 0},
    // One segment: the read cursor never gets a whole segment ahead of the only segment start.
    {"SingleSegmentNeverReports", 0, 8000, 1, 8000, 7999, 7999, std::nullopt, 0},
    {"SingleSegmentAfterWrap", 0, 8000, 1, 8000, 0, 0, std::nullopt, 0},
    {"SingleSegmentCaptureAhead", 0, 8000, 1, 8000, 100, 4000, std::nullopt, 0},
    // 8000 bytes in 3 segments of 2666: the last 2 bytes belong to no segment.
    {"TailBeyondSegmentsNotReported", 2, 2666, 3, 8000, 0, 0, TCaptureReport{5332, 2666}, 0},
    // Segment 2 is reported once the ring wraps; until then its index stays, so that index 0 never
    // stands for a lap already reported.
    {"LastSegmentWaitsForWrap", 2, 2666, 3, 8000, 7999, 7999, std::nullopt, 2},
    // A run of segments past the last one goes on at offset 0 in a report of its own, so that the
    // 2 bytes beyond the segments are not reported in place of the end of segment 0.
    {"TailThenNextLap", 2, 2666, 3, 8000, 2700, 2700, TCaptureReport{5332, 2666}, 1, TCaptureReport{0, 2666}},
    {"LapUpToLastSegment", 0, 2666, 3, 8000, 7999, 7999, TCaptureReport{0, 5332}, 2},
    // Five frames in three segments of one frame: two frames of tail, never counted as segments.
    {"TailLongerThanSegment", 0, 4, 3, 20, 16, 16, TCaptureReport{0, 8}, 2},
    {"TailLongerThanSegmentNextLap", 2, 4, 3, 20, 4, 4, TCaptureReport{8, 4}, 1, TCaptureReport{0, 4}},
    // Values the capture object never makes: no report, index kept.
    {"NoSegments", 0, S, 0, B, 70560, 70560, std::nullopt, 0},
    {"EmptySegments", 0, 0, N, B, 70560, 70560, std::nullopt, 0},
    {"IndexOutOfRange", 5, S, N, B, 70560, 70560, std::nullopt, 5},
    {"SegmentsLargerThanRing", 0, S, 6, B, 70560, 70560, std::nullopt, 0},
    {"ReadCursorOutsideRing", 0, S, N, B, B, 0, std::nullopt, 0},
    {"CaptureCursorOutsideRing", 0, S, N, B, 70560, B, std::nullopt, 0},
};

class SegmentStepTest : public testing::TestWithParam<TSegmentCase> {};

TEST_P(SegmentStepTest, ReportAndIndex) {
  const auto& t = GetParam();
  const TCaptureStep step = SegmentStep(t.index, t.s, t.n, t.b, t.c, t.r);
  EXPECT_EQ(step.Report, t.report);
  EXPECT_EQ(step.Wrapped, t.wrapped);
  EXPECT_EQ(step.SegmentIndex, t.indexAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, SegmentStepTest, testing::ValuesIn(segmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TStopCase {
  const char* name;
  std::uint32_t index, s, n, b, r;
  std::optional<TCaptureReport> report;
};

const TStopCase stopCases[] = {
    {"PartOfSegment", 2, S, N, B, 150000, TCaptureReport{141120, 8880}},
    {"ExactlyAtNextSegmentGivesZero", 2, S, N, B, 141120, TCaptureReport{141120, 0}},
    {"RunsPastEnd", 4, S, N, B, 1000, TCaptureReport{282240, 71560}},
    {"SingleSegment", 0, 8000, 1, 8000, 7999, TCaptureReport{0, 7999}},
    {"IncludesBytesBeyondSegments", 2, 2666, 3, 8000, 7999, TCaptureReport{5332, 2667}},
    {"AlmostWholeRing", 1, S, N, B, 70559, TCaptureReport{70560, B - 1}},
    {"ReadCursorOutsideRing", 0, S, N, B, B, std::nullopt},
    {"IndexOutOfRange", 5, S, N, B, 0, std::nullopt},
};

class StopStepTest : public testing::TestWithParam<TStopCase> {};

TEST_P(StopStepTest, ReportKeepsIndex) {
  const auto& t = GetParam();
  const TCaptureStep step = StopStep(t.index, t.s, t.n, t.b, t.r);
  EXPECT_EQ(step.Report, t.report);
  EXPECT_FALSE(step.Wrapped);
  EXPECT_EQ(step.SegmentIndex, t.index);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopStepTest, testing::ValuesIn(stopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Walking the read cursor round the ring in small steps (a wake-up at every step, as stale events
// give), with the capture cursor a little ahead, the reports join up: each starts where the last
// ended, each is whole segments, and after k laps they cover exactly k laps' worth of segments,
// nothing twice.
TEST(SegmentStepWalk, ReportsJoinUpAroundTheRing) {
  struct TGeometry {
    std::uint32_t s, n, b, stride, lead;
  };
  const TGeometry geometries[] = {{S, N, B, 1764, 0},    {S, N, B, 4410, 1000},      {2666, 3, 8000, 97, 5},
                                  {2666, 3, 8000, 1, 0}, {11748, 5, 58740, 441, 40}, {4, 3, 20, 1, 0}};
  for (const auto& g : geometries) {
    SCOPED_TRACE(testing::Message() << "S=" << g.s << " N=" << g.n << " B=" << g.b);
    std::uint32_t index = 0;
    std::uint64_t expectedNext = 0;  // stream offset of the next report, counted in segment bytes
    std::uint64_t reported = 0;
    std::uint64_t position = 0;
    const std::uint64_t laps = 7;
    while (position < laps * g.b) {
      position += g.stride;
      const auto r = static_cast<std::uint32_t>(position % g.b);
      const auto c = static_cast<std::uint32_t>((position + g.lead) % g.b);
      const TCaptureStep step = SegmentStep(index, g.s, g.n, g.b, c, r);
      for (const auto& report : {step.Report, step.Wrapped}) {
        if (!report) continue;
        ASSERT_EQ(report->Offset, (expectedNext % (std::uint64_t{g.n} * g.s)));
        ASSERT_EQ(report->Size % g.s, 0u);
        // Bytes after the last segment are never part of a segment report.
        if (g.n * g.s < g.b) {
          ASSERT_LE(report->Offset + report->Size, g.n * g.s);
        }
        expectedNext += report->Size;
        reported += report->Size;
      }
      index = step.SegmentIndex;
    }
    EXPECT_EQ(reported, laps * g.n * g.s);
  }
}

}  // namespace
}  // namespace hibarune::test
