// SPDX-License-Identifier: GPL-3.0-or-later
#include <windows.h>

#include "platform/ThreadRules.h"

namespace hibarune {
namespace {

// Windows gives the first thread no id of the process's own, so it is noted here: the program's
// static objects are made on the thread that then runs main.
const DWORD mainThread = GetCurrentThreadId();

}  // namespace

// A thread's id is a plain read of its thread block, cheap enough for every check.
pid_t CurrentThreadId() noexcept { return static_cast<pid_t>(GetCurrentThreadId()); }

bool OnMainThread() noexcept { return GetCurrentThreadId() == mainThread; }

}  // namespace hibarune
