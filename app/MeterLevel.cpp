// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/MeterLevel.h"

namespace hibarune {

float NextLevel(float held, std::int32_t peak) {
  const float level = static_cast<float>(static_cast<long double>(peak) / 32768.0L);
  if (level > held) return level;
  return static_cast<float>(static_cast<long double>(held) * 0.95L);
}

// Truncated like the VCL's Trunc; the product is never large enough to overflow.
int LitHeight(int height, float level) { return static_cast<int>(static_cast<long double>(height) * level); }

}  // namespace hibarune
