// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Exception.h"
#include "platform/FileIo.h"

namespace hibarune {

namespace {

std::string Cause(int error) { return std::strerror(error); }

// What the user can act on where the system's words would only puzzle: a lock is how another
// recorder holds a name, and a pipe is refused when nothing reads it. The system's words still go to
// the log, with the call.
const char* const HeldByAnotherRecording = "このファイルは別の録音で使用中です。";
const char* const PipeWithoutReader = "このパイプを読み取っているプログラムがありません。";
const char* const NoFileName = "ファイル名を指定してください。";

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A new hidden file beside `target`, created here. Its name is short and fixed in length: the target's
// own name may already be as long as the file system allows, so nothing is added to it.
int CreateBeside(const std::string& target, std::string& name) {
  static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<std::uint64_t> counter{0};
  const std::string folder = FolderOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
      // No entropy yet (early boot): distinct enough, and O_EXCL settles any collision.
      random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<std::uint64_t>(getpid()) << 40) ^ (counter++ * 0x9E3779B97F4A7C15ull);
    }
    name = folder + ".hbr-";
    for (int i = 0; i < 6; ++i, random /= 62) name += Letters[random % 62];
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Where a path leads through symbolic links, whether or not anything is there yet: the new file goes
// where a link points, so the link keeps working. A link that cannot be read is left for open() to
// report, as is a loop.
std::string FollowLinks(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::vector<char> to(PATH_MAX);
    const ssize_t n = readlink(at.c_str(), to.data(), to.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) return at;
    std::string next(to.data(), static_cast<std::size_t>(n));
    at = next.front() == '/' ? next : FolderOf(at) + next;
  }
  return at;
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the program; the write's
// EPIPE says the same. So the signal is held back on this thread for the write, and one that the
// write raised is taken off again before it is let through.
class TSigpipeHold {
 public:
  TSigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~TSigpipeHold() {
    const int saved = errno;
    sigset_t pending;
    sigpending(&pending);
    if (!pendingBefore_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  TSigpipeHold(const TSigpipeHold&) = delete;
  TSigpipeHold& operator=(const TSigpipeHold&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool pendingBefore_ = false;
};

}  // namespace

TFileStream::TFileStream(const std::string& fileName, TCreation creation)
    : fileName_(fileName), absoluteName_(Absolute(fileName)), targetName_(fileName) {
  if (fileName.empty()) throw EFCreateError(fileName_, NoFileName);
  if (creation == TCreation::ReplaceOnCommit) {
    OpenReplacing();
    return;
  }
  committed_ = true;
  fd_ = open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) Refuse(errno, "open");
  // The lock comes before emptying the file, so a file that another recorder holds keeps its content.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) Refuse(errno, "flock");
  struct stat st;
  if (fstat(fd_, &st) != 0) Refuse(errno, "fstat");
  regular_ = S_ISREG(st.st_mode);
  if (regular_ && ftruncate(fd_, 0) != 0) Refuse(errno, "ftruncate");
}

void TFileStream::Refuse(int error, const std::string& call) {
  std::string where = call + " " + WrittenName();
  std::string cause = Cause(error);
  if (call == "flock" && error == EWOULDBLOCK) {
    where += ": " + cause;
    cause = HeldByAnotherRecording;
  } else if (call == "open" && error == ENXIO && fifo_) {
    where += ": " + cause;
    cause = PipeWithoutReader;
  }
  Release();
  throw EFCreateError(fileName_, cause, where);
}

std::string TFileStream::WriteCause(int error) const { return "ファイル " + fileName_ + ": " + Cause(error); }

void TFileStream::OpenReplacing() {
  targetName_ = FollowLinks(fileName_);
  // The named file is opened (made, if it is not there) to take its lock, which is how other recorders
  // see that the name is taken. Writable, as the file that replaces it must be.
  struct stat st;
  fifo_ = stat(targetName_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  if (fifo_) {
    // A plain open of a pipe without a reader would wait for one, with the window stopped; opened
    // with O_NONBLOCK it is refused at once (ENXIO) instead. Writes then block as usual: a reader
    // that stops reading holds the window up until it reads again or leaves.
    targetFd_ = open(targetName_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (targetFd_ >= 0) fcntl(targetFd_, F_SETFL, fcntl(targetFd_, F_GETFL) & ~O_NONBLOCK);
  } else {
    targetFd_ = open(targetName_.c_str(), O_RDWR | O_CLOEXEC);
    if (targetFd_ < 0 && errno == ENOENT) {
      targetFd_ = open(targetName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      createdTarget_ = targetFd_ >= 0;
    }
  }
  if (targetFd_ < 0) Refuse(errno, "open");
  if (flock(targetFd_, LOCK_EX | LOCK_NB) != 0) Refuse(errno, "flock");
  if (fstat(targetFd_, &st) != 0) Refuse(errno, "fstat");
  regular_ = S_ISREG(st.st_mode);
  if (regular_) {
    fd_ = CreateBeside(targetName_, tempName_);
    if (fd_ < 0) {
      const int error = errno;
      // A folder that takes no new file while the file itself is writable: the file is written where
      // it is, as it was before files were replaced whole.
      if ((error == EACCES || error == EPERM || error == EROFS) && !createdTarget_) {
        tempName_.clear();
      } else {
        // The name tried last may be another's file (EEXIST each time): it is not ours to remove.
        const std::string call = "open " + tempName_;
        tempName_.clear();
        Release();
        throw EFCreateError(fileName_, Cause(error), call);
      }
    }
  }
  if (fd_ < 0) {
    fd_ = targetFd_;
    targetFd_ = -1;
    held_ = true;
    return;
  }
  // Locked before anyone can reach it by the name; an earlier file's permissions carry over.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) Refuse(errno, "flock");
  if (!createdTarget_ && fchmod(fd_, st.st_mode & 07777) != 0) Refuse(errno, "fchmod");
}

TFileStream::~TFileStream() { Release(); }

void TFileStream::Release() noexcept {
  // Not committed: nothing of this stream may stay behind, and a file that was there stays as it was.
  if (!tempName_.empty()) unlink(tempName_.c_str());
  // Removed while still held, so no other writer can have taken the name in between.
  if (createdTarget_ && !committed_ && (targetFd_ >= 0 || held_)) unlink(targetName_.c_str());
  if (targetFd_ >= 0) close(targetFd_);
  if (fd_ >= 0) close(fd_);
  tempName_.clear();
  targetFd_ = fd_ = -1;
}

void TFileStream::Commit() {
  if (committed_) return;
  if (held_) {
    if (fd_ < 0) throw EFCreateError(fileName_, Cause(EBADF), "commit after close " + targetName_);
    // Only now, when the recording is sure to begin, does the earlier content go.
    if (regular_ && ftruncate(fd_, 0) != 0) throw EFCreateError(fileName_, Cause(errno), "ftruncate " + targetName_);
    WriteOut(pending_.data(), pending_.size(), 0);
    held_ = false;
    pending_ = {};
  } else {
    if (rename(tempName_.c_str(), targetName_.c_str()) != 0)
      throw EFCreateError(fileName_, Cause(errno), "rename " + tempName_ + " to " + targetName_);
    tempName_.clear();
    close(targetFd_);
    targetFd_ = -1;
  }
  committed_ = true;
}

bool TFileStream::AtItsName() const {
  if (fd_ < 0 || !committed_ || !regular_) return true;
  struct stat open, named;
  if (fstat(fd_, &open) != 0) return true;
  return stat(targetName_.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool TFileStream::Linked() const {
  struct stat open;
  if (fd_ < 0 || !regular_ || fstat(fd_, &open) != 0) return true;
  return open.st_nlink > 0;
}

std::string TFileStream::CurrentName() const {
  if (AtItsName()) return targetName_;
  struct stat open;
  if (fstat(fd_, &open) != 0 || open.st_nlink == 0) return {};
  auto isIt = [&open](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_dev == open.st_dev && st.st_ino == open.st_ino;
  };
  // The kernel keeps the name it last saw the open file under.
  std::vector<char> seen(PATH_MAX);
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd_)).c_str(), seen.data(), seen.size());
  if (n > 0 && static_cast<std::size_t>(n) < seen.size()) {
    const std::string path(seen.data(), static_cast<std::size_t>(n));
    if (isIt(path)) return path;
  }
  // Without /proc: a file renamed within its folder, the usual case, is found there.
  const std::string folder = FolderOf(targetName_);
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_ino != open.st_ino) continue;
    const std::string path = folder + entry->d_name;
    if (isIt(path)) {
      found = path;
      break;
    }
  }
  closedir(dir);
  return found;
}

void TFileStream::Close() {
  if (fd_ < 0) return;
  // Some file systems (NFS, quotas) refuse written data only now: the file then holds less than the
  // writes said, which is a failed write like any other. After EINTR the descriptor is gone all the
  // same (Linux), so it is never closed twice.
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 && errno != EINTR) throw EWriteError(WriteCause(errno), "close " + WrittenName());
}

void TFileStream::Sync() {
  if (fd_ < 0 || !regular_ || held_) return;
  while (fdatasync(fd_) != 0) {
    if (errno != EINTR) throw EWriteError(WriteCause(errno), "fdatasync " + WrittenName());
  }
}

void TFileStream::WriteOut(const std::uint8_t* p, std::size_t size, std::int64_t at) {
  if (fd_ < 0) throw EWriteError(WriteCause(EBADF), "write after close " + WrittenName());
  if (!regular_) {
    // A device or a pipe takes bytes in order and cannot give them back: no position, nothing undone.
    TSigpipeHold hold;
    if (!WriteAll(fd_, p, size, InOrder)) throw EWriteError(WriteCause(errno), "write " + targetName_);
    return;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) throw EWriteError(WriteCause(errno), "fstat " + WrittenName());
  const std::int64_t sizeBefore = st.st_size;
  std::size_t done = 0;
  if (!WriteAll(fd_, p, size, at, &done)) {
    const int error = errno;
    // Take back what did get written, so that the caller can write the same bytes again later without
    // leaving a torn record in the file. (Appending is the only use; bytes overwritten inside the file
    // are not restored.)
    if (at + static_cast<std::int64_t>(done) > sizeBefore) {
      while (ftruncate(fd_, sizeBefore) != 0 && errno == EINTR) {
      }
    }
    throw EWriteError(WriteCause(error), "pwrite " + WrittenName());
  }
}

std::int64_t TFileStream::Size() const {
  if (held_) return static_cast<std::int64_t>(pending_.size());
  if (!regular_) return position_;
  struct stat st;
  return fstat(fd_, &st) == 0 ? st.st_size : 0;
}

}  // namespace hibarune
