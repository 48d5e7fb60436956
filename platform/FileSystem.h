// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Files and folders by name, as the take's record and its recovery use them: the identity of a file
// across renames, the lock a recorder holds on its files, renames with and without replacing, folders
// and their entries, and the program's state folder. Descriptors are those of FileIo.h. Failures come
// back as false or -1 with errno set, so the callers' reasons read the same on every system. Any thread.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace hibarune {

// What the system tells of a file. `device` and `inode` together tell one file from every other for
// as long as it exists, whatever its name.
struct TFileFacts {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  bool regular = false;  // a plain file (not a folder, a link, a device or a pipe)
  bool folder = false;
  std::uint64_t links = 0;  // names the file has; 0 once it has been deleted while open
  timespec modified{};      // the last write of its bytes
  timespec changed{};       // the last change of its bytes or of what the system keeps about it
};

// Of the file open as `fd`.
bool FactsOf(int fd, TFileFacts& facts);
// Of the file at `path`: through a symbolic link (`followLinks`), or of the link itself.
bool FactsAt(const std::string& path, TFileFacts& facts, bool followLinks = true);
// When the file open as `fd` was made, on the real-time clock; zero where the file system does not say.
timespec BirthOf(int fd);
// The same for the file at `path` (not following a link), without standing in the way of its holder.
timespec BirthOfName(const std::string& path);

enum class TOpenMode { Read, ReadWrite };
// Opens an existing file; a symbolic link is refused when `noFollow`. -1 with errno when it cannot.
int OpenFile(const std::string& path, TOpenMode mode, bool noFollow = false);
// Opens an existing file and takes the lock a recorder takes on its files (flock on Linux; on Windows
// a file held by a recorder cannot be opened at all). -1 with errno EWOULDBLOCK while another holds it.
int OpenHeld(const std::string& path, TOpenMode mode, bool noFollow = false);
// Makes (or empties) a file that only this user may read, for reading and writing.
int CreatePrivateFile(const std::string& path);
// Another descriptor of the same open file, with its own life.
int DuplicateFile(int fd);
void CloseFile(int fd);
// Takes that lock on an open file, without waiting; false with errno EWOULDBLOCK while another holds it.
bool LockFile(int fd);

// Renames, replacing a file at `to`.
bool RenameFile(const std::string& from, const std::string& to);
// Renames only when nothing is at `to`; false with errno EEXIST when something is.
bool RenameWithoutReplacing(const std::string& from, const std::string& to);
// Renames, replacing the file at `to` that this process holds open as `openTo` (-1: none). Where an
// open file cannot be replaced (Windows), `openTo` is closed first, and set to -1; elsewhere it stays
// open, and the old file with it.
bool RenameOverOpen(const std::string& from, const std::string& to, int& openTo);
bool RemoveFile(const std::string& path);
// Makes one folder that only this user may enter; false with errno EEXIST when it is there.
bool MakePrivateFolder(const std::string& path);
// Forces the folder's entries (the names in it) to the disk, where the system leaves that to the
// program. False when it cannot.
bool SyncFolder(const std::string& folder) noexcept;

struct TFolderEntry {
  std::string name;
  std::uint64_t inode = 0;  // as TFileFacts::inode; 0 where reading the folder does not tell
};
// The entries of a folder, "." and ".." left out; empty when it cannot be read.
std::vector<TFolderEntry> FolderEntries(const std::string& folder);

// The absolute path with every symbolic link resolved; empty when the file is not there.
std::string ResolvedPath(const std::string& path);
// The characters that separate a path's folders: "/", and on Windows "\\" too.
extern const char* const PathSeparators;

// Where the program keeps its state for this user: $XDG_STATE_HOME/hibarune (else
// $HOME/.local/state/hibarune), on Windows %LOCALAPPDATA%\Hibarune. Empty when the system names no
// such folder.
std::string ProgramStateFolder();

// The real-time clock.
timespec RealTimeNow();

}  // namespace hibarune
