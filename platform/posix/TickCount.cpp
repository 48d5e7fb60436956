// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/TickCount.h"

#include <time.h>

namespace hibarune {

// Milliseconds of the monotonic clock cut to their low 32 bits, so the count wraps to 0 about
// every 49.7 days.
std::uint32_t GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms =
      static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace hibarune
