// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Process.h"

#include <windows.h>

#include "platform/FileSystem.h"

namespace hibarune {

namespace {

// The process's creation time, which a later process with the same id cannot share.
std::uint64_t StartOf(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

// Creation times tell processes apart across boots too, so no boot needs naming.
std::string ThisBoot() { return {}; }

timespec BootTime() {
  timespec boot = RealTimeNow();
  const ULONGLONG up = GetTickCount64();
  boot.tv_sec -= static_cast<time_t>(up / 1000);
  boot.tv_nsec -= static_cast<long>((up % 1000) * 1000000);
  if (boot.tv_nsec < 0) {
    boot.tv_nsec += 1'000'000'000;
    --boot.tv_sec;
  }
  return boot;
}

TProcessIdentity ThisProcess() {
  TProcessIdentity me;
  me.pid = GetCurrentProcessId();
  me.startTime = StartOf(GetCurrentProcess());
  return me;
}

bool StillRuns(const TProcessIdentity& process) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(process.pid));
  if (h == nullptr) return false;
  DWORD code = 0;
  const bool runs = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE && StartOf(h) == process.startTime;
  CloseHandle(h);
  return runs;
}

}  // namespace hibarune
