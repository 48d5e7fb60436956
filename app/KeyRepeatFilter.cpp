// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/KeyRepeatFilter.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace hibarune {

TKeyRepeatFilter::TKeyRepeatFilter(std::function<std::int64_t()> clock) : clock_(std::move(clock)) {}

std::int64_t TKeyRepeatFilter::SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool TKeyRepeatFilter::Here(const TKeyEvent& key) {
  if (key.Type == TKeyEvent::TType::ShortcutOverride) {
    autoRepeat_ = Repeats(key, true);
    overrideKey_ = key.Key;
  } else if (key.Type == TKeyEvent::TType::KeyPress && overrideKey_ == key.Key) {
    overrideKey_ = 0;  // judged at its override event
  } else {
    autoRepeat_ = Repeats(key, true);
  }
  return autoRepeat_;
}

bool TKeyRepeatFilter::Elsewhere(const TKeyEvent& key, bool firstReceiver) {
  const auto held =
      std::find_if(heldKeys_.begin(), heldKeys_.end(), [&](const THeldKey& h) { return h.key == key.Key; });
  // Keys pressed in the other window are its own, repeats and all.
  if (held == heldKeys_.end() || !held->pressedHere) return false;
  // As in the window: judged once, where the event arrives first; a release wherever it goes.
  if (key.Type != TKeyEvent::TType::KeyRelease && !firstReceiver) return false;
  bool repeat = false;
  if (key.Type == TKeyEvent::TType::KeyPress && otherOverrideKey_ == key.Key) {
    otherOverrideKey_ = 0;
    repeat = otherKeyRepeats_;
  } else {
    repeat = Repeats(key, false);
    // A fresh press there is the other window's own; its release is likely lost when that press
    // closes it, and must not make the next press here look like a repeat.
    if (!repeat && key.Type != TKeyEvent::TType::KeyRelease) held->down = false;
    if (key.Type == TKeyEvent::TType::ShortcutOverride) {
      otherOverrideKey_ = key.Key;
      otherKeyRepeats_ = repeat;
    }
  }
  return repeat && key.Type == TKeyEvent::TType::KeyPress;
}

bool TKeyRepeatFilter::Repeats(const TKeyEvent& key, bool here) {
  // A press of a key already down is a repeat, and so is one that comes at the very time of that
  // key's release. A key whose release went elsewhere (to a box) counts as up again after a second
  // without presses.
  constexpr std::int64_t ReleaseLostAfter = 1000;
  const std::int64_t now = clock_();
  auto held = std::find_if(heldKeys_.begin(), heldKeys_.end(), [&](const THeldKey& h) { return h.key == key.Key; });
  if (held == heldKeys_.end()) held = heldKeys_.insert(heldKeys_.end(), THeldKey{key.Key});
  if (key.Type == TKeyEvent::TType::KeyRelease) {
    if (key.AutoRepeat) return true;
    held->down = false;
    held->releaseTime = key.Timestamp;
    return false;
  }
  const bool repeat = key.AutoRepeat || (held->down && now - held->lastPress < ReleaseLostAfter) ||
                      (key.Timestamp != 0 && key.Timestamp == held->releaseTime);
  held->down = true;
  held->lastPress = now;
  if (!repeat) held->pressedHere = here;
  return repeat;
}

}  // namespace hibarune
