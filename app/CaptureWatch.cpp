// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/CaptureWatch.h"

namespace hibarune {

// After Announced() sets 30 tries, the first 10 calls return 50 ms, the next 20 return 1000, then
// nothing until another announcement.
std::optional<int> TCaptureWatch::NextTry() {
  if (triesLeft_ <= 0) return std::nullopt;
  const bool close = ReopenTries - triesLeft_ < CloseReopenTries;
  --triesLeft_;
  return close ? CloseReopenInterval : SpacedReopenInterval;
}

void TCaptureWatch::Returned() {
  triesLeft_ = 0;
  cause_.clear();
}

}  // namespace hibarune
