// SPDX-License-Identifier: GPL-3.0-or-later
#include "take/DiskSync.h"

#include <cerrno>
#include <cstring>

#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/FileSystem.h"

namespace hibarune {

TDiskSync::TDiskSync(int fd, int intervalMs, std::function<void(std::int64_t)> synced,
                     std::function<void(const std::string&)> failed)
    : TThread("hibarune-sync"),
      fd_(DuplicateFile(fd)),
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
  CloseFile(fd_);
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
  std::int64_t size = 0;
  if (!FileSize(fd_, size)) return;
  if (!SyncData(fd_)) {
    if (!failureReported_ && failed_) failed_(std::string("fdatasync: ") + std::strerror(errno));
    failureReported_ = true;
    return;
  }
  rounds_.fetch_add(1, std::memory_order_relaxed);
  if (synced_) synced_(size);
}

}  // namespace hibarune
