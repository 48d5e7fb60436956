// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Keeps the take being recorded recoverable: its record in the state folder (TTakeRecord), so that the
// next start can finish it after a kill or a crash, and the thread that forces its pages to the disk
// every two seconds (TDiskSync), so that a power cut loses at most that much.
//
// Neither is needed to record: when the state folder cannot be written or the file cannot be held,
// the cause is logged (hibarune.app) and the recording goes on without that safety.
//
// Main thread only. Created right after the output file, destroyed before it is closed.
#include <memory>

namespace hibarune {

class TDiskSync;
class TFileStream;
class TTakeRecord;

class TTakeGuard {
 public:
  // How often written pages are forced to the disk while recording.
  static constexpr int SyncIntervalMs = 2000;

  explicit TTakeGuard(const TFileStream& file) noexcept;
  // The take ended normally: a last sync, and the record goes.
  ~TTakeGuard();
  TTakeGuard(const TTakeGuard&) = delete;
  TTakeGuard& operator=(const TTakeGuard&) = delete;

  // The file has its name and holds its header: the syncing starts (and, for a file written in
  // place, the record is made only now).
  void Committed() noexcept;
  // Around each write of pages: before it, and after it when it succeeded.
  void Writing() noexcept;
  void Written() noexcept;
  // Every page is written and the caller forces the file to the disk a last time itself: the sync
  // thread ends after the round under way, without being waited for; the destructor then only
  // removes the record.
  void Finish() noexcept;
  // Any thread, after Finish: returns once the sync thread has ended.
  void WaitForSyncEnd() noexcept;

 private:
  void MakeRecord() noexcept;

  const TFileStream& file_;
  int fd_ = -1;                  // our own descriptor of the file, for the sync thread
  bool recordAtCommit_ = false;  // written in place: the record waits for the commit
  std::unique_ptr<TTakeRecord> record_;
  std::unique_ptr<TDiskSync> sync_;
};

}  // namespace hibarune
