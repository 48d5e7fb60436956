// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tests' way to the main window's handlers, which are private: a test plays the timer or the
// notification thread and calls the handler that would run, as the event loop or the capture object
// would call it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "app/MainWindow.h"

namespace hibarune {

struct TMainTestAccess {
  static void LvUpdateTimer(TMain& main) { main.LvUpdateTimer(); }
  // As the capture object calls it (the long-run tests call it in their own handler).
  static void CaptureData(TMain& main, TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
    main.CaptureData(sender, offset, size);
  }
  static void SetMeterClock(TMain& main, std::function<std::chrono::steady_clock::time_point()> clock) {
    main.meterFeed_.SetClock(std::move(clock));
  }
  static void ApplicationHint(TMain& main, const QString& hint) { main.ApplicationHint(hint); }
};

}  // namespace hibarune
