// SPDX-License-Identifier: GPL-3.0-or-later
// The auto-repeat filter without a window: sequences of key events as X11 delivers them, marked and
// unmarked, in the window and in a box it opened.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/KeyRepeatFilter.h"

namespace hibarune {
namespace {

using TType = TKeyEvent::TType;

// One event fed to the filter and the answer it must give. The trailing defaults keep rows short:
// {Here, KeyPress, 0, 10} is an unmarked press that must not count as a repeat.
struct TStep {
  // Here picks filter.Here(); the other two pick filter.Elsewhere(), with true for Elsewhere and
  // false for ElsewhereNotFirst.
  enum class TWhere { Here, Elsewhere, ElsewhereNotFirst };
  TWhere where;
  TType type;
  // What the filter's clock reads during the step, apart from the timestamp the event itself
  // carries.
  std::int64_t now;  // ms
  std::uint64_t timestamp = 0;
  bool autoRepeat = false;
  // Here: a repeat; elsewhere: swallowed.
  bool expected = false;
};

// The steps share one filter, so their order matters: an answer can depend on the steps before it.
struct TSequence {
  const char* name;
  std::vector<TStep> steps;
};

using W = TStep::TWhere;
// The same key in every step, so these sequences do not cover two keys held together.
constexpr int Key = 0x20;

class KeyRepeatFilterTest : public testing::TestWithParam<TSequence> {};

TEST_P(KeyRepeatFilterTest, TellsRepeatsFromPresses) {
  std::int64_t now = 0;
  // The clock captures now by reference, so a sequence spanning a second runs without waiting. now
  // is declared first and so outlives the filter.
  TKeyRepeatFilter filter([&] { return now; });
  int i = 0;
  for (const TStep& step : GetParam().steps) {
    SCOPED_TRACE(testing::Message() << "step " << i++);
    // Set before the call, since the filter may read the clock while judging the event.
    now = step.now;
    const TKeyEvent key{step.type, Key, step.autoRepeat, step.timestamp};
    const bool got = step.where == W::Here ? filter.Here(key) : filter.Elsewhere(key, step.where == W::Elsewhere);
    // A mismatch does not stop the sequence, so look at the first failing step; later ones may
    // only follow from it.
    EXPECT_EQ(got, step.expected);
  }
}

// In the second sequence the last press comes 1080 - 80 = 1000 ms after the one before and counts
// as fresh. Tests are named by index because gtest allows no spaces or punctuation in names;
// inserting a sequence renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Sequences, KeyRepeatFilterTest,
    testing::Values(
        TSequence{"a press, its release and a press again are all the user's",
                  {{W::Here, TType::KeyPress, 0, 10},
                   {W::Here, TType::KeyRelease, 100, 110},
                   {W::Here, TType::KeyPress, 200, 210}}},
        TSequence{"unmarked presses without releases repeat, until the release seems lost for a second",
                  {{W::Here, TType::KeyPress, 0, 10},
                   {W::Here, TType::KeyPress, 40, 50, false, true},
                   {W::Here, TType::KeyPress, 80, 90, false, true},
                   {W::Here, TType::KeyPress, 1080, 1090, false, false}}},
        TSequence{"a press at the very time of the release is a repeat; the flag is too",
                  {{W::Here, TType::KeyPress, 0, 10},
                   {W::Here, TType::KeyRelease, 40, 50},
                   {W::Here, TType::KeyPress, 40, 50, false, true},
                   {W::Here, TType::KeyRelease, 80, 90, true, true},
                   {W::Here, TType::KeyPress, 80, 90, true, true}}},
        TSequence{"the press after its override event is the press judged there",
                  {{W::Here, TType::ShortcutOverride, 0, 10},
                   {W::Here, TType::KeyPress, 0, 10},
                   {W::Here, TType::ShortcutOverride, 40, 50, false, true},
                   {W::Here, TType::KeyPress, 40, 50, false, true}}},
        TSequence{"a key pressed here repeats into a box, which must not see it; the box's own press is its own",
                  {{W::Here, TType::KeyPress, 0, 10},
                   {W::ElsewhereNotFirst, TType::KeyPress, 40, 50, false, false},
                   {W::Elsewhere, TType::ShortcutOverride, 40, 50},
                   {W::Elsewhere, TType::KeyPress, 40, 50, false, true},
                   {W::Elsewhere, TType::KeyRelease, 60, 70},
                   {W::Elsewhere, TType::KeyPress, 300, 310, false, false},
                   {W::Here, TType::KeyPress, 400, 410, false, false}}},
        TSequence{"a key first pressed in the box is the box's, repeats and all",
                  {{W::Elsewhere, TType::KeyPress, 0, 10}, {W::Elsewhere, TType::KeyPress, 40, 50, true, false}}}),
    [](const testing::TestParamInfo<TSequence>& info) { return "Sequence" + std::to_string(info.index); });

}  // namespace
}  // namespace hibarune
