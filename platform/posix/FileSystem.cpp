// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace hibarune {

namespace {

// Thin wrappers over the Linux file calls: facts about files, opening and locking, renaming,
// folders and a few well-known places. Most report failure through false, a negative descriptor or
// an empty result. Locks are flock locks, so they bind just those programs that also ask for them,
// and they last until the open file behind the descriptor is closed.
void Fill(const struct stat& st, TFileFacts& facts) {
  facts.device = static_cast<std::uint64_t>(st.st_dev);
  facts.inode = static_cast<std::uint64_t>(st.st_ino);
  facts.size = st.st_size;
  facts.regular = S_ISREG(st.st_mode);
  facts.folder = S_ISDIR(st.st_mode);
  facts.links = static_cast<std::uint64_t>(st.st_nlink);
  facts.modified = st.st_mtim;
  facts.changed = st.st_ctim;
}

}  // namespace

const char* const PathSeparators = "/";

bool FactsOf(int fd, TFileFacts& facts) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  Fill(st, facts);
  return true;
}

bool FactsAt(const std::string& path, TFileFacts& facts, bool followLinks) {
  struct stat st;
  // Without followLinks, lstat describes a symbolic link itself rather than what it points to.
  if ((followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
  Fill(st, facts);
  return true;
}

timespec BirthOf(int fd) {
  struct statx sx {};
  // A file system may keep no birth time; the mask says whether the field was filled. A zero time
  // means unknown.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return {};
  return {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
}

timespec BirthOfName(const std::string& path) {
  // O_PATH needs no read permission on the file and does not open a device or pipe for use.
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {};
  const timespec birth = BirthOf(fd);
  close(fd);
  return birth;
}

int OpenFile(const std::string& path, TOpenMode mode, bool noFollow) {
  return open(path.c_str(), (mode == TOpenMode::Read ? O_RDONLY : O_RDWR) | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
}

// Returns a descriptor that already holds the lock, or -1 without waiting if another open file has
// it.
int OpenHeld(const std::string& path, TOpenMode mode, bool noFollow) {
  const int fd = OpenFile(path, mode, noFollow);
  if (fd < 0 || LockFile(fd)) return fd;
  // close may overwrite errno, and the caller needs the reason the lock failed.
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

int CreatePrivateFile(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// The copy shares the open file with the original, so its lock and file position are shared too,
// and the lock outlasts closing either one.
int DuplicateFile(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void CloseFile(int fd) { close(fd); }

bool LockFile(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool RenameFile(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

bool RenameWithoutReplacing(const std::string& from, const std::string& to) {
  // Check and rename are one atomic step, so a file appearing at the target meanwhile is not
  // overwritten; the call fails with EEXIST.
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// POSIX rename can replace a file that is still open, so the descriptor goes unused here.
bool RenameOverOpen(const std::string& from, const std::string& to, int&) { return RenameFile(from, to); }

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool MakePrivateFolder(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

// A new or renamed entry lives in the folder, so syncing the file alone does not make its name
// survive a power loss.
bool SyncFolder(const std::string& folder) noexcept {
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  int result;
  while ((result = fsync(dir)) != 0 && errno == EINTR) {
  }
  close(dir);
  return result == 0;
}

std::vector<TFolderEntry> FolderEntries(const std::string& folder) {
  std::vector<TFolderEntry> entries;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened looks the same as an empty one.
  if (dir == nullptr) return entries;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({name, static_cast<std::uint64_t>(entry->d_ino)});
  }
  closedir(dir);
  return entries;
}

std::string ResolvedPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be freed here. It fails if the
  // path does not exist.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result = resolved;
  std::free(resolved);
  return result;
}

std::string ProgramStateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // Relative values are ignored, so the result never depends on the working folder. The folder is
  // named, not created.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/hibarune";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/hibarune";
  return {};
}

timespec RealTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace hibarune
