// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into the program to stand for a disk that is slow to flush (a journal commit behind a
// large build's writeback, a USB stick, a network folder): every fsync and fdatasync first waits
// SLOW_SYNC_MS milliseconds (250 by default). Whatever the program forces to the disk between a click
// and the moment it acts on it shows up as sound missing from the take.
#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

void Wait() {
  static const long milliseconds = [] {
    const char* text = std::getenv("SLOW_SYNC_MS");
    return text != nullptr ? std::strtol(text, nullptr, 10) : 250L;
  }();
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

using SyncCall = int (*)(int);

SyncCall Next(const char* name) { return reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fsync(int fd) {
  static const SyncCall next = Next("fsync");
  Wait();
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncCall next = Next("fdatasync");
  Wait();
  return next(fd);
}
