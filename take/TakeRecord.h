// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The record of a take while it is being recorded, kept in the user's state folder, so that a take
// left unfinished by a kill, a crash or a power cut can be found and finished at the next start.
//
// One record per take: a small file of fixed slots, made when the output file is created and removed
// when the take ends normally. The slots that change while recording are rewritten in place with
// one pwrite each (no rename, no fsync on the main thread), each with its own checksum, so a record
// cut short by a power cut is recognised rather than trusted.
//
// What a record lets a later start decide:
// - whether its process still runs: the owner holds an exclusive lock (LockFile) on the record for the take's
//   life, and the process id comes with its start time and the boot it ran in, against pid reuse;
// - which file it was: the absolute path, the hidden name until the take's name was committed, and
//   the device and inode of the file written, which stay the same across the commit's rename;
// - whether the file changed since: the progress slot holds the file's size and modification time
//   as of the last write. Before pages are written it says "writing" with the values from before
//   (the file may then be longer and newer, but never shorter or older); afterwards it says "written"
//   with the values after (the file must then match them exactly). A kill at any moment therefore
//   leaves a record that the file satisfies, while a file written to afterwards by anything else
//   fails the exact check, or, in the short window of a write, still has to continue the stream
//   page by page. After a reboot the progress slot may not have reached the disk; the sync slot,
//   forced to the disk after each sync of the take, then says how much of the file is durable.
//
// A record is made before the take's first file, naming only the path; it learns the file's identity
// once the file exists (Opened). A kill in between leaves a record without one, which tells the next
// start to look for the empty files the take may have left beside that path. Once a later start has
// finished the take, the record says what the finishing made, so that a start killed before removing
// it is recognised by the next one rather than taken for a change by someone else.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace hibarune {

// $XDG_STATE_HOME/hibarune, else $HOME/.local/state/hibarune (on Windows %LOCALAPPDATA%\Hibarune);
// empty when the system names no such folder. The process's identity is platform/Process.h's.
std::string TakeStateFolder();

// What a record says.
struct TTakeFacts {
  TProcessIdentity owner;
  std::string path;        // absolute; where the take is once its name is committed
  std::string hiddenPath;  // the hidden file written until then; empty when written in place
  // The record says the name was committed. After a power cut the record may say so while the rename
  // itself did not reach the disk; the inode tells which name the file really has.
  bool committed = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;  // of the file written, whichever name it has
  timespec birth{};         // when that file was made; zero where the file system does not say
  // The file at `path` when the take began: an earlier recording, or the empty placeholder the stream
  // made to hold the name.
  bool targetExisted = false;
  std::uint64_t targetDevice = 0;
  std::uint64_t targetInode = 0;
  // When the record was made, on the real-time clock.
  timespec created{};
  // As of the last write (see the header comment); unknown when the slot did not survive.
  bool progressKnown = false;
  bool writing = false;
  std::int64_t size = 0;
  timespec modified{};
  // How many bytes of the file were forced to the disk; -1 when unknown.
  std::int64_t syncedSize = -1;
  // Where the take last knew its file to be, when it was moved or renamed while recording; else empty.
  std::string movedTo;
  // Set by a later start: the size the finishing was to give the file (-1 when none began), and
  // whether everything was done but removing the record.
  std::int64_t finishedSize = -1;
  bool dealtWith = false;
  // Made before the take's file: device and inode are unknown, and `targetExisted` says whether
  // anything was at `path` before the take.
  bool Opened() const { return inode != 0; }
};

// This process's record of its take. Main thread, except Synced (the sync thread).
class TTakeRecord {
 public:
  // Makes the folder (0700, with any missing parents) and the record (0600) for the file at `path`
  // (absolute), written as `hiddenPath` until it is committed (empty when written in place). Nothing
  // here waits for the disk: the record reaches it with the first Synced. Throws Exception with the
  // system's reason.
  TTakeRecord(const std::string& folder, const std::string& path, const std::string& hiddenPath);
  // The same, before the file exists: Opened follows once it does.
  TTakeRecord(const std::string& folder, const std::string& path);
  // The take ended: the record goes.
  ~TTakeRecord();
  TTakeRecord(const TTakeRecord&) = delete;
  TTakeRecord& operator=(const TTakeRecord&) = delete;

  // The file now exists, at `path` or as `hiddenPath`: the record takes its identity. False, with the
  // cause logged, when the record cannot say so (it then vouches for nothing but the path).
  bool Opened(const std::string& path, const std::string& hiddenPath) noexcept;
  // The take now has its name.
  void Committed() noexcept;
  // The file was moved or renamed while recording and is now at `path`.
  void Moved(const std::string& path) noexcept;
  // Around each write of pages: before it, and after it when it succeeded.
  void Writing() noexcept;
  void Written() noexcept;
  // `size` bytes of the take are on the disk; the record says so, and is forced to the disk too (the
  // first time with its folder, which holds its name).
  void Synced(std::int64_t size) noexcept;
  const std::string& RecordPath() const { return recordPath_; }

 private:
  void Progress(bool writing) noexcept;
  // `written`: the file written now, empty before it exists. `replacing`: the descriptor of the record
  // that the new one replaces, which the system may have to close for that (FileSystem.h's
  // RenameOverOpen); its process still runs, which tells a start that looks in between to leave it.
  void Make(const std::string& folder, const std::string& path, const std::string& written,
            const std::string& hiddenPath, int* replacing = nullptr);
  void Failed() noexcept;

  std::string recordPath_;
  int recordFd_ = -1;
  int fileFd_ = -1;  // the take's file, read-only: its size and modification time for the progress slot
  bool failureLogged_ = false;
  std::string folder_;
  bool folderSynced_ = false;  // sync thread
  timespec created_{};
  std::string movedTo_;
};

// A record that another process left, held under its lock while this one deals with it.
class TStoredTake {
 public:
  enum class TState {
    Claimed,     // this process holds it and its facts are read
    InUse,       // its process runs, or another start is dealing with it: leave it
    Gone,        // removed meanwhile
    Unreadable,  // not a record this program can read (cut short, another version): only worth dropping
  };
  explicit TStoredTake(const std::string& recordPath);
  ~TStoredTake();
  TStoredTake(const TStoredTake&) = delete;
  TStoredTake& operator=(const TStoredTake&) = delete;

  TState State() const { return state_; }
  const TTakeFacts& Facts() const { return facts_; }
  const std::string& Why() const { return why_; }
  // The file is about to be finished to `size` bytes: a start killed after that knows the file for
  // what it made. False when the record cannot say so.
  bool Finishing(std::int64_t size) noexcept;
  // Removes the record; the take has been dealt with. Empty on success, else the system's reason;
  // the record then says that it was dealt with, where it still can, so later starts pass it by.
  std::string Drop() noexcept;

 private:
  std::string recordPath_;
  int fd_ = -1;
  TState state_ = TState::Unreadable;
  TTakeFacts facts_;
  std::string why_;
};

// The records in the folder, oldest first by name; empty when there is none or no folder.
std::vector<std::string> TakeRecordPaths(const std::string& folder);

}  // namespace hibarune
