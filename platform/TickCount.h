// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>

namespace hibarune {

// Milliseconds of the monotonic clock, truncated to 32 bits: it wraps after about 49.7 days.
std::uint32_t GetTickCount();

}  // namespace hibarune
