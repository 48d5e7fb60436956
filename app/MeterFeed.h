// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the level meters are fed, apart from how they are drawn: the peaks of the newest sound at each
// tick, everything since the last tick while they rest, when they rest after darkness, and how many
// ticks they missed out of sight. The window owns the timer and the meter boxes and asks this.
//
// Threads: the main thread only; the capture object is the window's.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "app/SoundFormat.h"

namespace hibarune {

class TDirectSoundCapture;

// The meters' tick (ms), and the device's delivery interval while they are awake. A tick reads the
// newest window, so the cursor must not move further between two ticks than a window spans, or sound
// between two windows is never shown: at most two deliveries come between ticks 32 ms apart, and two
// of 24 ms leave the 56.7 ms window 8 ms to spare for a tick a little late.
inline constexpr int MeterTick = 32;
inline constexpr std::uint32_t MeterDelivery = 24;
// Resting meters: a tick and delivery slow enough to cost next to nothing. Sound starting wakes them
// as the delivery that holds it arrives (the window's SoundArrived), so the tick is left with noticing
// a device that went away and sound the device could not watch for. They rest after a second of
// darkness.
inline constexpr int RestingMeterTick = 500;
inline constexpr std::uint32_t RestingDelivery = 100;
inline constexpr int DarkTicksBeforeRest = 1000 / MeterTick;
// Meters out of sight: nothing needs the sound before the 400 ms segments report it, but a delivery
// as long as a segment would hold each report back by as much again; 200 ms keeps the device's lag
// well inside what the capture's pace check takes for late rather than missing sound.
inline constexpr std::uint32_t HiddenDelivery = 200;

class TMeterFeed {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // The peaks a tick shows: of the newest WindowBytes of the ring while the meters are awake, of
  // everything captured since the previous tick while they rest. Raises what the capture raises.
  std::pair<std::int32_t, std::int32_t> TickPeaks(TDirectSoundCapture& capture);
  // After a tick has shown its levels: whether the meters now go to rest (true) or wake (false), or
  // stay as they are (nothing).
  enum class TRestChange { None, Rest, Wake };
  TRestChange AfterTick(bool dark, bool recording);
  void SetResting(bool rest) {
    resting_ = rest;
    darkTicks_ = 0;
  }
  bool Resting() const { return resting_; }
  // Ticks of MeterTick due since the last tick.
  std::int64_t TicksDue() const;
  // The meters' monotonic clock; tests put a made-up one in its place.
  void SetClock(TClock clock) { clock_ = std::move(clock); }

  // The newest bytes of the capture ring, read at each meter tick; a resting tick reads what it scans
  // through it piece by piece.
  static constexpr std::uint32_t WindowBytes = 10000;

 private:
  std::pair<std::int32_t, std::int32_t> NewestPeaks(TDirectSoundCapture& capture);
  std::pair<std::int32_t, std::int32_t> RestingPeaks(TDirectSoundCapture& capture);
  void RememberTick(std::uint32_t position);

  std::array<std::uint8_t, WindowBytes> window_{};
  // Where the sound the last tick saw ended, and when that tick was: a resting tick goes on from
  // there, and meters back in sight count the ticks they missed from it.
  std::uint32_t lastPosition_ = 0;
  std::chrono::steady_clock::time_point lastTick_{};
  TClock clock_ = [] { return std::chrono::steady_clock::now(); };
  // Ticks in a row with both meters dark, and whether the meters rest.
  int darkTicks_ = 0;
  bool resting_ = false;
};

}  // namespace hibarune
