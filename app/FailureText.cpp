// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/FailureText.h"

#include <cstddef>

#include "app/WindowTexts.h"
#include "platform/Exception.h"
#include "platform/Log.h"
#include "platform/Stream.h"

namespace hibarune {

// Rethrows a stored failure to sort it by type, giving the box its text and the log its reason;
// the pointer must not be null, since rethrowing a null one is undefined.
std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    std::string text = e.what();
    if (!e.Cause().empty()) text += '\n' + e.Cause();
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return UnknownFailureText;
  }
}

std::string FailureCause(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return e.Cause();
  } catch (...) {
    // Other types give the same empty string as an Exception without a reason, so callers need
    // only test for empty.
    return {};
  }
}

void LogFileFailure(const EStreamError& e) {
  LogWarning(TLogCategory::App,
             std::string(e.what()) + " (" + (e.Call().empty() ? "" : e.Call() + ": ") + e.Cause() + ")");
}

std::string Filled(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // One digit only: "%10" reads as %1 followed by a 0, and a % at the very end is copied.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      const auto n = static_cast<std::size_t>(text[i + 1] - '1');
      // With two values, "%3" stays in the text as written.
      if (n < values.size()) {
        out += *(values.begin() + n);
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace hibarune
