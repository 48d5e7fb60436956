// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Keeps the take being recorded recoverable: its record in the state folder (TTakeRecord), so that the
// next start can finish it after a kill or a crash, and the thread that forces its pages to the disk
// every two seconds (TDiskSync), so that a power cut loses at most that much.
//
// Neither is needed to record: when the state folder cannot be written or the file cannot be held,
// the cause is logged (hibarune.app) and the recording goes on without that safety.
//
// Main thread only. Created just before the output file, so that a kill at any moment after the
// file's creation finds a record; destroyed before the file is closed.
#include <memory>
#include <string>

namespace hibarune {

class TDiskSync;
class TFileStream;
class TTakeRecord;

class TTakeGuard {
 public:
  // How often written pages are forced to the disk while recording.
  static constexpr int SyncIntervalMs = 2000;

  // `fileName` as the output file will be created.
  explicit TTakeGuard(const std::string& fileName) noexcept;
  // The take ended normally: a last sync, and the record goes.
  ~TTakeGuard();
  TTakeGuard(const TTakeGuard&) = delete;
  TTakeGuard& operator=(const TTakeGuard&) = delete;

  // The output file now exists (it lives as long as this guard).
  void Opened(const TFileStream& file) noexcept;
  // The file has its name and holds its header: the syncing starts (and, for a file written in
  // place, the record is made only now).
  void Committed() noexcept;
  // Around each write of pages: before it, and after it when it succeeded. After it, a file moved or
  // renamed meanwhile is followed, so that the record says where it is.
  void Writing() noexcept;
  void Written() noexcept;
  // Why the take has no record when it should have one (the state folder cannot be made or written):
  // the system's reason; empty while all is well.
  const std::string& RecordFailure() const noexcept { return recordFailure_; }
  // Every page is written and the caller forces the file to the disk a last time itself: the sync
  // thread ends after the round under way, without being waited for; the destructor then only
  // removes the record.
  void Finish() noexcept;
  // Any thread, after Finish: returns once the sync thread has ended.
  void WaitForSyncEnd() noexcept;

 private:
  void MakeRecord() noexcept;
  void FollowMove() noexcept;

  const TFileStream* file_ = nullptr;
  int fd_ = -1;                  // our own descriptor of the file, for the sync thread
  bool recordAtCommit_ = false;  // written in place: the record waits for the commit
  std::unique_ptr<TTakeRecord> record_;
  bool recordOpened_ = false;  // the record knows the file's identity
  std::string recordFailure_;
  std::unique_ptr<TDiskSync> sync_;
};

}  // namespace hibarune
