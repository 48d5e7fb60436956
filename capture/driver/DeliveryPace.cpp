// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/driver/DeliveryPace.h"

#include <algorithm>

namespace hibarune {

// Estimates missing frames from how far delivery trails the clock. Delivered learns the usual lag
// and reports an excess only once it has lasted through the settling time. Stop cannot wait for
// that, so it applies a larger threshold and then clears the state.
std::uint64_t TDeliveryPace::Delivered(std::int64_t now, std::uint64_t frames) {
  if (pace_.anchor == 0) {
    pace_ = {};
    pace_.anchor = now;
    return 0;
  }
  pace_.delivered += static_cast<std::int64_t>(frames);
  const std::int64_t lag = Lag(now);
  if (lag - pace_.usual <= FramesIn(AbsenceThreshold)) {
    pace_.behindSince = 0;
    pace_.usual += (lag - pace_.usual) / 32;
    return 0;
  }
  if (pace_.behindSince == 0) {
    pace_.behindSince = now;
    pace_.leastBehind = lag;
    return 0;
  }
  pace_.leastBehind = std::min(pace_.leastBehind, lag);
  if (now - pace_.behindSince < AbsenceSettle) return 0;
  const std::int64_t missing = pace_.leastBehind - pace_.usual;
  // The remaining lag becomes the usual one, so the same gap is not reported again by later
  // deliveries.
  pace_.usual = pace_.leastBehind;
  pace_.behindSince = 0;
  return static_cast<std::uint64_t>(missing);
}

std::uint64_t TDeliveryPace::Stop(std::int64_t now) {
  if (pace_.anchor == 0) return 0;
  std::int64_t lag = Lag(now);
  if (pace_.behindSince != 0) lag = std::min(lag, pace_.leastBehind);
  const std::int64_t missing = lag - pace_.usual;
  pace_ = {};
  return missing > FramesIn(AbsenceAtStop) ? static_cast<std::uint64_t>(missing) : 0;
}

}  // namespace hibarune
