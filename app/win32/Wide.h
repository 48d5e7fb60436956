// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The window's texts are UTF-8 like the rest of the program; the Win32 API takes them as UTF-16.
#include <string>
#include <string_view>

namespace hibarune {

// Text the program holds, for a wide-character call. Invalid UTF-8 becomes U+FFFD, never nothing.
std::wstring Wide(std::string_view utf8);
// Text a wide-character call returned, for the program.
std::string Utf8(std::wstring_view wide);

}  // namespace hibarune
