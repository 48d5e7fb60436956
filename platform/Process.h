// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Which process is which, across the end of one and the reuse of its id: a later start decides from
// this whether the program that left a take's record still runs. Any thread.
#include <cstdint>
#include <ctime>
#include <string>

namespace hibarune {

struct TProcessIdentity {
  std::int64_t pid = 0;
  // When the process began, in the system's own units (clock ticks after boot from /proc/PID/stat on
  // Linux, the creation time on Windows): a reused pid starts later.
  std::uint64_t startTime = 0;
  // The boot it ran in (/proc/sys/kernel/random/boot_id): a process of an earlier boot is gone. Empty
  // where the start time alone tells, as on Windows.
  std::string bootId;
};

TProcessIdentity ThisProcess();
// True while that very process runs (a zombie no longer counts: it has let go of its files).
bool StillRuns(const TProcessIdentity& process);
// The identity of this boot, as in TProcessIdentity.
std::string ThisBoot();
// When this boot began, on the real-time clock.
timespec BootTime();

}  // namespace hibarune
