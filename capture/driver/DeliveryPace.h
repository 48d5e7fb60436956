// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sound a source never delivered, seen only against the clock: a source that simply stops delivering,
// without a suspend, leaves no hole in the stream and sends no event. After each wake-up's fragments
// the sound delivered since the anchor is compared with the time passed; a lag that rose well above
// its usual level and stays there is missing sound (silent by absence, or dropped in the server). A
// late driver thread catches up within milliseconds from what the server kept for it, so it counts
// nothing; the usual level follows the source clock's slow drift against ours.
//
// Plain arithmetic over (time, frames): times are nanoseconds of one monotonic clock, never 0 once
// running (0 marks "not taken up"). Not thread-safe: the driver calls it under its main loop lock.
#include <cstdint>

namespace hibarune {

// The frames `nanoseconds` hold at `rate`, rounded down. Whole seconds apart from the rest: nanoseconds
// times the rate would pass 2^63 after 58 hours at 44100 Hz, and the meters keep capture running for as
// long as the window is open.
constexpr std::int64_t FramesInNanoseconds(std::int64_t nanoseconds, std::uint32_t rate) {
  return nanoseconds / 1'000'000'000 * rate + nanoseconds % 1'000'000'000 * rate / 1'000'000'000;
}

class TDeliveryPace {
 public:
  // Sound that falls this far behind the time capture has run (ns)...
  static constexpr std::int64_t AbsenceThreshold = 250'000'000;
  // ...and stays behind this long once it flows again is missing, not late (ns).
  static constexpr std::int64_t AbsenceSettle = 500'000'000;
  // At a stop nothing can settle any more: a source still silent counts only once it has been for this
  // long, well beyond the lateness of a driver thread on a loaded machine (ns).
  static constexpr std::int64_t AbsenceAtStop = 1'000'000'000;

  explicit TDeliveryPace(std::uint32_t framesPerSecond) : rate_(framesPerSecond) {}

  // Starts over from the next delivery: at a Start, after a suspension, on a new source.
  void Reset() { pace_ = {}; }

  // `frames` arrived in one wake-up at `now`. The first delivery after a reset only takes up the
  // anchor. Returns the frames found missing (0 while nothing has settled).
  std::uint64_t Delivered(std::int64_t now, std::uint64_t frames);

  // At a stop: a source that is still delivering nothing, or has not caught up since it came back,
  // has left out the time since. Returns the frames missing, and starts over.
  std::uint64_t Stop(std::int64_t now);

 private:
  std::int64_t FramesIn(std::int64_t nanoseconds) const { return FramesInNanoseconds(nanoseconds, rate_); }
  // How far the sound delivered since the anchor lags behind the clock, in frames.
  std::int64_t Lag(std::int64_t now) const { return FramesIn(now - pace_.anchor) - pace_.delivered; }

  std::uint32_t rate_;
  // anchor: when it was last taken up (ns), 0 before the first fragment; delivered: frames since;
  // usual: the lag it usually has (frames); behindSince: since when it has been well above that (ns),
  // 0 if not, and the least it has been since.
  struct TPace {
    std::int64_t anchor = 0;
    std::int64_t delivered = 0;
    std::int64_t usual = 0;
    std::int64_t behindSince = 0;
    std::int64_t leastBehind = 0;
  } pace_;
};

}  // namespace hibarune
