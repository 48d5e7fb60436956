// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Tells the keyboard's auto-repeat from the user's own presses, for the window's buttons (which act on
// a fresh press only, as on Windows) and for the boxes the window opens while a key is still down.
//
// Qt marks a repeat only when the window system says so, and on X11 it often does not: the release and
// press of a repeat may arrive apart (then both look real), or only the presses repeat. So the filter
// keeps its own account of the keys that are down. The window hands it each key event once, where it
// arrives first; the event's toolkit form stays with the window.
//
// Threads: the main thread only.
#include <cstdint>
#include <functional>
#include <vector>

namespace hibarune {

struct TKeyEvent {
  // An override event precedes every key press, before any accelerator acts.
  enum class TType { ShortcutOverride, KeyPress, KeyRelease };
  TType Type = TType::KeyPress;
  int Key = 0;
  // The window system's own repeat flag.
  bool AutoRepeat = false;
  // The window system's time of the event (0: none given).
  std::uint64_t Timestamp = 0;
};

class TKeyRepeatFilter {
 public:
  // `clock`: ms of a monotonic clock; tests put a made-up one in its place.
  explicit TKeyRepeatFilter(std::function<std::int64_t()> clock = SteadyMilliseconds);

  // A key event of the window, at the control it reaches first (a release wherever it goes): whether
  // it is a repeat. A key press that follows its override event is the same press, judged there.
  bool Here(const TKeyEvent& key);
  // Whether the key press being handled is a repeat: for the accelerators' shortcut events, which
  // carry no flag of their own.
  bool AutoRepeat() const { return autoRepeat_; }
  // A key event bound for another window (a box, the save dialog): true for a repeat of a key pressed
  // in the window, which the other window must not see. `firstReceiver`: the event is at the control
  // it reaches first.
  bool Elsewhere(const TKeyEvent& key, bool firstReceiver);

  static std::int64_t SteadyMilliseconds();

 private:
  // here: whether the event goes to the window rather than to a box or dialog it opened.
  bool Repeats(const TKeyEvent& key, bool here);

  struct THeldKey {
    int key = 0;
    bool down = false;
    std::int64_t lastPress = 0;     // ms of the clock
    std::uint64_t releaseTime = 0;  // the window system's time of the last release
    bool pressedHere = false;       // its last fresh press went to the window, not to a box
  };
  std::function<std::int64_t()> clock_;
  std::vector<THeldKey> heldKeys_;
  bool autoRepeat_ = false;
  // The key of the override event just judged, whose key press (if one follows) is the same press.
  int overrideKey_ = 0;
  // The same for the key events of other windows.
  int otherOverrideKey_ = 0;
  bool otherKeyRepeats_ = false;
};

}  // namespace hibarune
