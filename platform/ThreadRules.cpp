// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ThreadRules.h"

#include <cstdio>
#include <cstdlib>

namespace hibarune {

void ThreadRuleBroken(const char* operation, const char* rule) noexcept {
  std::fprintf(stderr, "thread rule broken: %s %s\n", operation, rule);
  // abort need not flush open streams, so the message is pushed out before the process ends.
  std::fflush(stderr);
  std::abort();
}

}  // namespace hibarune
