// SPDX-License-Identifier: GPL-3.0-or-later
#include "take/TakeGuard.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/Stream.h"
#include "platform/ThreadRules.h"
#include "take/DiskSync.h"
#include "take/TakeRecord.h"

namespace hibarune {

namespace {

// Where the take ends up: the named file, or what the name links to, as the stream resolves it.
std::string FinalPath(const TFileStream& file) {
  if (std::string resolved = ResolvedPath(file.FileName()); !resolved.empty()) return resolved;
  return Absolute(file.FileName());
}

}  // namespace

TTakeGuard::TTakeGuard(const std::string& fileName) noexcept {
  CheckOnMainThread("TTakeGuard");
  // The record comes before any file, so that the empty files a kill during the stream's creation
  // leaves behind (the hidden file, the placeholder that holds a new name) are known as the take's.
  try {
    record_ = std::make_unique<TTakeRecord>(TakeStateFolder(), Absolute(fileName));
  } catch (const Exception& e) {
    LogWarning(TLogCategory::App,
               std::string("the take cannot be recovered after a crash: ") + e.what() + " (" + e.Cause() + ")");
    recordFailure_ = e.Cause().empty() ? e.what() : e.Cause();
  } catch (const std::exception& e) {
    LogWarning(TLogCategory::App, std::string("the take cannot be recovered after a crash: ") + e.what());
    recordFailure_ = e.what();
  }
}

void TTakeGuard::Opened(const TFileStream& file) noexcept {
  CheckOnMainThread("TTakeGuard::Opened");
  file_ = &file;
  // A device or a pipe keeps nothing to finish later, and a descriptor of our own opened for reading
  // on a pipe would make this process a reader that never reads: writes would block once the real
  // reader left, where they should fail.
  if (!file.Regular()) {
    record_.reset();
    return;
  }
  const std::string written = file.HiddenName().empty() ? file.FileName() : file.HiddenName();
  fd_ = OpenFile(written, TOpenMode::Read);
  if (fd_ < 0)
    LogWarning(TLogCategory::App, "the take will not be forced to the disk: " + written + ": " + std::strerror(errno));
  // A file written in place still holds an earlier recording until the commit: a record that knew the
  // file now would have a crash before it "finish" that recording, which is none of this take's.
  recordAtCommit_ = file.HeldUntilCommit();
  if (!recordAtCommit_) MakeRecord();
}

void TTakeGuard::MakeRecord() noexcept {
  if (!record_) return;
  recordOpened_ =
      record_->Opened(FinalPath(*file_), file_->HiddenName().empty() ? std::string() : Absolute(file_->HiddenName()));
}

TTakeGuard::~TTakeGuard() {
  CheckOnMainThread("~TTakeGuard");
  sync_.reset();
  record_.reset();
  if (fd_ >= 0) CloseFile(fd_);
}

void TTakeGuard::Committed() noexcept {
  CheckOnMainThread("TTakeGuard::Committed");
  if (recordAtCommit_) {
    recordAtCommit_ = false;
    MakeRecord();
  }
  if (record_ && recordOpened_) {
    record_->Committed();
    record_->Written();
  }
  if (fd_ < 0 || sync_) return;
  try {
    TTakeRecord* record = recordOpened_ ? record_.get() : nullptr;
    // The commit's rename gave the file its name in this folder: without the folder's own sync, a power
    // cut could keep the pages and lose the name (ext4 with data=writeback, XFS, btrfs).
    const std::string path = FinalPath(*file_);
    std::string folder = path.substr(0, path.find_last_of(PathSeparators) + 1);
    sync_ = std::make_unique<TDiskSync>(
        fd_, SyncIntervalMs,
        [record, folder = std::move(folder), folderSynced = false](std::int64_t size) mutable {
          if (record != nullptr) record->Synced(size);
          if (!folderSynced) folderSynced = SyncFolder(folder);
        },
        [](const std::string& why) { LogWarning(TLogCategory::App, "the take cannot be forced to the disk: " + why); });
  } catch (const std::exception& e) {
    LogWarning(TLogCategory::App, std::string("the take will not be forced to the disk: ") + e.what());
  }
}

void TTakeGuard::Writing() noexcept {
  CheckOnMainThread("TTakeGuard::Writing");
  if (record_ && recordOpened_) record_->Writing();
}

void TTakeGuard::Written() noexcept {
  CheckOnMainThread("TTakeGuard::Written");
  if (!record_ || !recordOpened_) return;
  record_->Written();
  FollowMove();
}

void TTakeGuard::FollowMove() noexcept {
  if (file_->AtItsName()) return;
  try {
    if (const std::string now = file_->CurrentName(); !now.empty()) record_->Moved(now);
  } catch (const std::exception&) {
    // Only the record's hint is lost: the next start still looks beside the old name.
  }
}

void TTakeGuard::Finish() noexcept {
  CheckOnMainThread("TTakeGuard::Finish");
  if (sync_) sync_->Finish();
}

void TTakeGuard::WaitForSyncEnd() noexcept {
  if (sync_) sync_->WaitForEnd();
}

}  // namespace hibarune
