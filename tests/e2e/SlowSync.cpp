// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into the program to stand for a disk that is slow to flush (a journal commit behind a
// large build's writeback, a USB stick, a network folder): every fsync and fdatasync first waits
// SLOW_SYNC_MS milliseconds (250 by default). Whatever the program forces to the disk between a click
// and the moment it acts on it shows up as sound missing from the take. With SLOW_SYNC_ERRNO set (a
// number), every flush then fails with that errno instead, as on a stick pulled out mid-take.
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

// The errno every flush fails with; 0 when they succeed.
int Refusal() {
  static const int error = [] {
    const char* text = std::getenv("SLOW_SYNC_ERRNO");
    return text != nullptr ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
  }();
  return error;
}

using SyncCall = int (*)(int);

int Sync(SyncCall next, int fd) {
  Wait();
  if (const int error = Refusal()) {
    errno = error;
    return -1;
  }
  return next(fd);
}

SyncCall Next(const char* name) { return reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fsync(int fd) {
  static const SyncCall next = Next("fsync");
  return Sync(next, fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncCall next = Next("fdatasync");
  return Sync(next, fd);
}
