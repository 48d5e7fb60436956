// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Small helpers of the long runs: sizes from the environment and the process's memory.
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace hibarune::test {

// A positive number from the environment, or the fallback when the variable is unset, empty or not one.
inline double EnvNumber(const char* name, double fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  const double number = std::strtod(value, &end);
  return (end != value && number > 0) ? number : fallback;
}

inline std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Bytes the C and C++ heaps hand out right now (small blocks and mapped ones). Unlike the resident
// size, this does not shrink when the kernel reclaims pages of a busy machine.
inline std::int64_t HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

}  // namespace hibarune::test
