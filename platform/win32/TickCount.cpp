// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/TickCount.h"

#include <windows.h>

namespace hibarune {

std::uint32_t GetTickCount() { return ::GetTickCount(); }

}  // namespace hibarune
