// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A thread of its own that forces a file's written data to the disk (fdatasync) at a fixed interval,
// so that a power cut loses at most one interval of what was written. The main thread goes on writing
// meanwhile: a slow disk stalls this thread, never the window's timers.
//
// It works on its own duplicate of the descriptor it is given, so the file may be renamed (committed)
// while it runs; its owner stops it (the destructor) before the file is closed, which also forces what
// was written last. Created and destroyed on one thread (the main thread).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Event.h"
#include "platform/FileSystem.h"
#include "platform/Thread.h"

namespace hibarune {

// SyncFolder (platform/FileSystem.h) forces a folder's entries to the disk, so that a name given by a
// rename or a creation in it survives a power cut on file systems that do not order it before later
// writes.

class TDiskSync : public TThread {
 public:
  // After each sync, `synced` is called on this thread with the size the file had before it, every
  // byte of which is now on the disk. `failed` is called once with the system's reason when a sync
  // fails; it keeps trying at the next interval. Throws Exception when the descriptor cannot be
  // duplicated.
  TDiskSync(int fd, int intervalMs, std::function<void(std::int64_t)> synced,
            std::function<void(const std::string&)> failed);
  // Forces the file a last time, then ends the thread.
  ~TDiskSync() override;
  TDiskSync(const TDiskSync&) = delete;
  TDiskSync& operator=(const TDiskSync&) = delete;

  // For an owner that forces the file to the disk a last time itself, elsewhere: the thread ends after
  // the round under way, without another, and without being waited for; the destructor then only joins.
  void Finish() noexcept;
  // Any thread, after Finish: returns once the thread has ended.
  void WaitForEnd() noexcept;

  // Syncs done so far, for tests and benchmarks.
  int Rounds() const { return rounds_.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;

 private:
  void SyncOnce();

  int fd_;
  int intervalMs_;
  std::function<void(std::int64_t)> synced_;
  std::function<void(const std::string&)> failed_;
  bool failureReported_ = false;
  std::atomic<int> rounds_{0};
  TEvent stop_{TEvent::Kind::ManualReset};
  TEvent ended_{TEvent::Kind::ManualReset};
  std::atomic<bool> noLastRound_{false};
};

}  // namespace hibarune
