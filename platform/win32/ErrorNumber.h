// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The C error number nearest to a system error code, for the shared code that reports a failed read or
// write through errno and strerror as it does on every system.
namespace hibarune {

int ErrorNumberOf(unsigned long systemError);

}  // namespace hibarune
