// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The shared code's paths and texts are UTF-8; the system's calls take UTF-16. These convert at the
// call, so no text passes through the ANSI code page.
#include <string>
#include <string_view>

namespace hibarune {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);
// The system's message for an error code (GetLastError), without the trailing line break.
std::string SystemMessage(unsigned long error);

}  // namespace hibarune
