// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a box says of a failure, and what the log keeps of it, for every window and the take alike.
//
// Threads: any.
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace hibarune {

class EStreamError;

// The fixed text first; the system's reason, where it gave one, on a line of its own.
std::string FailureText(std::exception_ptr failure);
// The system's reason carried by a failure, empty when it gave none.
std::string FailureCause(std::exception_ptr failure);
// A file's failure is logged where the user is told of it, with the call and the file the box leaves
// out.
void LogFileFailure(const EStreamError& e);
// `text` with %1, %2... replaced by `values` in one pass, so that a value holding "%2" stays as it is.
std::string Filled(std::string_view text, std::initializer_list<std::string_view> values);

}  // namespace hibarune
