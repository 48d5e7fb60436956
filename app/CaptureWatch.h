// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Capture away and back: whether the window is without a capture device, the system's reason for the
// last failed opening, and the one schedule of opening tries after the device watch announced a device
// that did not open at once. The window owns the timer that runs the tries and asks this when.
//
// Threads: the main thread only.
#include <optional>
#include <string>
#include <utility>

namespace hibarune {

// How often, and how far apart (ms), opening is tried again after an announced device did not open:
// close together first, for a server that takes streams a moment after it announced the source; then
// spaced a second apart, for one that needs many seconds on a busy machine, while the record button
// stays grey.
inline constexpr int CloseReopenTries = 10;
inline constexpr int ReopenTries = CloseReopenTries + 20;
inline constexpr int CloseReopenInterval = 50;
inline constexpr int SpacedReopenInterval = 1000;

class TCaptureWatch {
 public:
  // From a lost or missing device until capture runs again.
  bool Away() const { return away_; }
  void SetAway(bool away) { away_ = away; }
  // The system's reason for the last failed opening while capture is away, for the no-device box.
  const std::string& Cause() const { return cause_; }
  void SetCause(std::string cause) { cause_ = std::move(cause); }

  // The watch announced a device: the tries start again.
  void Announced() { triesLeft_ = ReopenTries; }
  // An opening failed: the wait (ms) before the next try, or nothing once the tries are spent.
  std::optional<int> NextTry();
  // Capture runs again: no tries are left and there is no reason to tell.
  void Returned();

 private:
  bool away_ = false;
  std::string cause_;
  // Opening tries left after the announcement.
  int triesLeft_ = 0;
};

}  // namespace hibarune
