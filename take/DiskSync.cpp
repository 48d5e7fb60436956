// SPDX-License-Identifier: GPL-3.0-or-later
#include "take/DiskSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Exception.h"

namespace hibarune {

bool SyncFolder(const std::string& folder) noexcept {
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  int result;
  while ((result = fsync(dir)) != 0 && errno == EINTR) {
  }
  close(dir);
  return result == 0;
}

TDiskSync::TDiskSync(int fd, int intervalMs, std::function<void(std::int64_t)> synced,
                     std::function<void(const std::string&)> failed)
    : TThread("hibarune-sync"),
      fd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      intervalMs_(intervalMs),
      synced_(std::move(synced)),
      failed_(std::move(failed)) {
  if (fd_ < 0) throw Exception("cannot keep the file for syncing", std::string("dup: ") + std::strerror(errno));
  Start();
}

TDiskSync::~TDiskSync() {
  Terminate();
  stop_.Set();
  WaitFor();
  close(fd_);
}

void TDiskSync::Finish() noexcept {
  noLastRound_.store(true, std::memory_order_release);
  Terminate();
  stop_.Set();
}

void TDiskSync::WaitForEnd() noexcept {
  while (!WaitForSingle(ended_)) {
  }
}

void TDiskSync::Execute() {
  for (;;) {
    const bool stopping = WaitForSingle(stop_, intervalMs_);
    if (stopping && noLastRound_.load(std::memory_order_acquire)) break;
    SyncOnce();
    // Only a round that began after the stop was asked for covers every write before it: a periodic
    // round under way when the stop came may have taken the size before the last write.
    if (stopping) break;
  }
  ended_.Set();
}

void TDiskSync::SyncOnce() {
  struct stat st;
  if (fstat(fd_, &st) != 0) return;
  int result;
  while ((result = fdatasync(fd_)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    if (!failureReported_ && failed_) failed_(std::string("fdatasync: ") + std::strerror(errno));
    failureReported_ = true;
    return;
  }
  rounds_.fetch_add(1, std::memory_order_relaxed);
  if (synced_) synced_(st.st_size);
}

}  // namespace hibarune
