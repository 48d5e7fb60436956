// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Process.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace hibarune {

namespace {

// Identifies a process so that it can be recognised later, even by another process. A pid alone is
// reused, so it is paired with the start time from /proc and the id of the current boot.
// ThisProcess records the three and StillRuns compares them with what /proc says now.
std::string ReadSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Field 22 of /proc/PID/stat, counted after the command name, which may hold spaces and parentheses;
// also the state letter (field 3). False when there is no such process.
bool ReadStat(std::int64_t pid, std::uint64_t& startTime, char& state) {
  const std::string stat = ReadSmallFile(("/proc/" + std::to_string(pid) + "/stat").c_str());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = stat.c_str() + close + 1;
  // Starts at 3 because the pid and the command name, fields 1 and 2, lie before the parenthesis.
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    if (field == 3) state = *p;
    if (field == 22) {
      startTime = std::strtoull(p, nullptr, 10);
      return true;
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  return false;
}

}  // namespace

std::string ThisBoot() {
  std::string id = ReadSmallFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

timespec BootTime() {
  timespec now{}, sinceBoot{};
  clock_gettime(CLOCK_REALTIME, &now);
  clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
  timespec boot{now.tv_sec - sinceBoot.tv_sec, now.tv_nsec - sinceBoot.tv_nsec};
  // Borrows a second: 100.2 s minus 40.7 s gives 60 s and -500,000,000 ns, which becomes 59 s and
  // 500,000,000 ns.
  if (boot.tv_nsec < 0) {
    boot.tv_nsec += 1'000'000'000;
    --boot.tv_sec;
  }
  return boot;
}

TProcessIdentity ThisProcess() {
  TProcessIdentity me;
  me.pid = getpid();
  char state = 0;
  ReadStat(me.pid, me.startTime, state);
  me.bootId = ThisBoot();
  return me;
}

bool StillRuns(const TProcessIdentity& process) {
  // Start times count from boot, so they mean nothing across a restart.
  if (process.bootId != ThisBoot()) return false;
  std::uint64_t startTime = 0;
  char state = 0;
  if (!ReadStat(process.pid, startTime, state)) return false;
  // A different start time means the pid was reused. A zombie (Z) still has its entry but has
  // already ended.
  return startTime == process.startTime && state != 'Z' && state != 'X';
}

}  // namespace hibarune
