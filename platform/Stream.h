// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Byte streams, in place of the framework's file and memory streams. Writes are all or nothing from
// the caller's view: Write either writes every byte or throws, and a file stream whose write fails
// leaves the file as it was before that write (no torn page stays behind), so the caller can simply
// write the same bytes again later.
//
// A stream is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hibarune {

class TStream {
 public:
  virtual ~TStream() = default;
  // Writes all `size` bytes at the current position; throws EWriteError otherwise.
  virtual void Write(const void* data, std::size_t size) = 0;
  // Reads up to `size` bytes from the current position; returns how many were read.
  virtual std::size_t Read(void* data, std::size_t size) = 0;
  virtual std::int64_t Size() const = 0;
  virtual std::int64_t Position() const = 0;
  virtual void Seek(std::int64_t position) = 0;
};

// A file created anew, opened for reading and writing and held under an exclusive advisory lock
// (flock; on Windows the file is opened without sharing) for the stream's life. A file that another holder has locked
// is never touched: creation then fails with EFCreateError, as it does for a path that cannot be created at all. Every
// failure carries strerror of the call that failed as its Cause(), a write failure after the file's name; where that
// reason would not tell the user what to do (an empty name, a name another recording holds, a pipe
// nothing reads), a sentence that does, with strerror in Call().
//
// Empty: an existing file of that name is emptied at once (the lock is taken first).
// ReplaceOnCommit: the stream writes to a new file beside the named one, under a short hidden name of
// its own (".hbr-" and six random letters, so any name the folder accepts works), while it holds the
// lock on the named file; an existing file keeps every byte until Commit puts the new file in its place
// in one step. A stream destroyed without Commit removes its hidden file, and the named file too when
// it did not exist before (an empty placeholder made to take the lock). A symbolic link is followed,
// dangling or not: the file it points to is the one replaced or made, and the link stays.
//   Where no new file can be made beside it (a folder the user may not write into, while the file
//   itself is writable) or where the named file is no regular file (/dev/null, a pipe with a reader),
//   the named file itself is written, under its lock. What is written before Commit then waits in
//   memory, and Commit empties the file and writes it: a stream that never commits leaves the file
//   as it was. HiddenName() is empty throughout.
class TFileStream : public TStream {
 public:
  enum class TCreation { Empty, ReplaceOnCommit };
  explicit TFileStream(const std::string& fileName, TCreation creation = TCreation::Empty);
  // Closes without looking at the result; Close reports it.
  ~TFileStream() override;
  void Write(const void* data, std::size_t size) override;
  std::size_t Read(void* data, std::size_t size) override;
  // Of a file that is no regular file (a device, a pipe): the bytes written to it.
  std::int64_t Size() const override;
  std::int64_t Position() const override { return position_; }
  void Seek(std::int64_t position) override { position_ = position; }
  const std::string& FileName() const { return fileName_; }
  // FileName() made absolute with the working directory at creation.
  const std::string& AbsoluteName() const { return absoluteName_; }
  // False for a device or a pipe: bytes that have gone on, with nothing on a disk to sync or repair.
  bool Regular() const { return regular_; }
  // The descriptor of the file written, for work on the file that the stream does not do itself (such
  // as ending its Ogg stream in place); -1 once closed. It stays the stream's own.
  int Handle() const { return fd_; }

  // ReplaceOnCommit only, once: the file written so far takes the name, replacing what was there.
  // Throws EFCreateError and changes nothing when that fails; writing the named file in place, throws
  // EWriteError when the bytes held until now cannot be written (the file is then empty).
  void Commit();
  // False once the file that this stream writes is no longer found under its name (deleted, renamed,
  // its folder gone): it still takes writes, but nobody will find them there. True before Commit, and
  // for a device or a pipe, where what is written has gone on already.
  bool AtItsName() const;
  // False once the file that this stream writes has no name left anywhere (deleted, or moved to another
  // file system, which copies and deletes): what it holds is lost when the stream closes.
  bool Linked() const;
  // Where the file that this stream writes is found now: its name while AtItsName(); after a rename,
  // the new name when the system still knows it or when the file is in the same folder under another
  // name; empty when it cannot be found.
  std::string CurrentName() const;
  // Copies every byte written so far into a new file at `fileName` (replacing one that is there),
  // through the open file, so it works when the original can no longer be reached by name. Throws
  // EFCreateError or EWriteError; the new file is then left as it was, unless it had to be written in
  // place (see above), which empties it before the copy begins.
  void SaveCopyAs(const std::string& fileName) const;
  // The hidden file written until Commit; empty once committed, or when the stream writes its named
  // file directly.
  const std::string& HiddenName() const { return tempName_; }
  // Writing the named file in place, before Commit: the file still holds what it held before.
  bool HeldUntilCommit() const { return held_; }
  // Forces what has been written so far to the disk (fdatasync), so that a power cut loses at most
  // what came after. Throws EWriteError when the system refuses. Blocks for as long as the disk takes.
  // Nothing to do for a device or a pipe, or while the bytes wait for Commit.
  void Sync();
  // Closes the file; throws EWriteError when the system reports that written data did not reach it
  // (some file systems report it only here). Writes and reads are refused afterwards.
  void Close();

 private:
  void OpenReplacing();
  [[noreturn]] void Refuse(int error, const std::string& call);
  // A write failure's cause: the file, then the system's reason.
  std::string WriteCause(int error) const;
  void WriteOut(const std::uint8_t* data, std::size_t size, std::int64_t at);
  const std::string& WrittenName() const { return tempName_.empty() ? targetName_ : tempName_; }
  void Release() noexcept;

  std::string fileName_;        // as the caller gave it
  std::string absoluteName_;    // the same, absolute
  std::string targetName_;      // where the file goes on Commit: the named file, or what its link points to
  std::string tempName_;        // ReplaceOnCommit until Commit, when a new file is made: the file written
  int fd_ = -1;                 // the file written
  int targetFd_ = -1;           // ReplaceOnCommit until Commit, with a hidden file: the named file, for its lock
  bool createdTarget_ = false;  // the named file did not exist before this stream
  bool committed_ = false;      // Commit has put the file in place (always, for Empty)
  bool regular_ = true;         // a regular file, as opposed to a device or a pipe
  bool held_ = false;           // writing the named file in place: writes wait in `pending_` until Commit
  bool fifo_ = false;           // the named file is a pipe
  std::vector<std::uint8_t> pending_;
  std::int64_t position_ = 0;
};

class TMemoryStream : public TStream {
 public:
  void Write(const void* data, std::size_t size) override;
  std::size_t Read(void* data, std::size_t size) override;
  std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
  std::int64_t Position() const override { return position_; }
  void Seek(std::int64_t position) override { position_ = position; }
  void Clear();
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::int64_t position_ = 0;
};

}  // namespace hibarune
