// SPDX-License-Identifier: GPL-3.0-or-later
// The CPU time the system benchmarks read their figures from.
#pragma once

#include <sys/resource.h>

// User plus system CPU time in seconds: of the whole process for RUSAGE_SELF, of the calling thread
// for RUSAGE_THREAD.
inline double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
