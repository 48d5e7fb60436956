#include "platform/Stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Exception.h"

namespace hibarune {

namespace {

// A name beside `target` that nothing else uses, created here: hidden, and marked as ours.
int CreateBeside(const std::string& target, std::string& name) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = folder + "." + base + ".hibarune-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

TFileStream::TFileStream(const std::string& fileName, TCreation creation) : fileName_(fileName), targetName_(fileName) {
  if (creation == TCreation::Empty) {
    fd_ = open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw EFCreateError(fileName);
    // The lock comes before emptying the file, so a file that another recorder holds keeps its content.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd_, 0) != 0) {
      close(fd_);
      throw EFCreateError(fileName);
    }
    return;
  }

  // A link keeps pointing where it did: the new file replaces the one it points to.
  struct stat linkStat;
  if (lstat(fileName.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode)) {
    if (char* resolved = realpath(fileName.c_str(), nullptr)) {
      targetName_ = resolved;
      std::free(resolved);
    }
  }
  // The named file is opened (made, if it is not there) only to take its lock, which is how other
  // recorders see that the name is taken. Writable, as the file that replaces it must be.
  targetFd_ = open(targetName_.c_str(), O_RDWR | O_CLOEXEC);
  if (targetFd_ < 0 && errno == ENOENT) {
    targetFd_ = open(targetName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    createdTarget_ = targetFd_ >= 0;
  }
  if (targetFd_ < 0) throw EFCreateError(fileName);
  struct stat targetStat;
  if (flock(targetFd_, LOCK_EX | LOCK_NB) != 0 || fstat(targetFd_, &targetStat) != 0 || !S_ISREG(targetStat.st_mode)) {
    Release();
    throw EFCreateError(fileName);
  }
  fd_ = CreateBeside(targetName_, tempName_);
  if (fd_ < 0) {
    tempName_.clear();
    Release();
    throw EFCreateError(fileName);
  }
  // Locked before anyone can reach it by the name; an earlier file's permissions carry over.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0 || (!createdTarget_ && fchmod(fd_, targetStat.st_mode & 07777) != 0)) {
    Release();
    throw EFCreateError(fileName);
  }
}

TFileStream::~TFileStream() { Release(); }

void TFileStream::Release() noexcept {
  // Not committed: nothing of this stream may stay behind, and a file that was there stays as it was.
  if (!tempName_.empty()) unlink(tempName_.c_str());
  // Removed while still held, so no other writer can have taken the name in between.
  if (targetFd_ >= 0 && createdTarget_) unlink(targetName_.c_str());
  if (targetFd_ >= 0) close(targetFd_);
  if (fd_ >= 0) close(fd_);
  tempName_.clear();
  targetFd_ = fd_ = -1;
}

void TFileStream::Commit() {
  if (tempName_.empty()) return;
  if (rename(tempName_.c_str(), targetName_.c_str()) != 0) throw EFCreateError(fileName_);
  tempName_.clear();
  close(targetFd_);
  targetFd_ = -1;
}

bool TFileStream::AtItsName() const {
  if (fd_ < 0 || !tempName_.empty()) return true;
  struct stat open, named;
  if (fstat(fd_, &open) != 0) return true;
  return stat(targetName_.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

void TFileStream::SaveCopyAs(const std::string& fileName) const {
  TFileStream copy(fileName, TCreation::ReplaceOnCommit);
  std::vector<std::uint8_t> buffer(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd_, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EWriteError();
    if (n == 0) break;
    copy.Write(buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  copy.Close();
  copy.Commit();
}

void TFileStream::Close() {
  if (fd_ < 0) return;
  // Some file systems (NFS, quotas) refuse written data only now: the file then holds less than the
  // writes said, which is a failed write like any other. After EINTR the descriptor is gone all the
  // same (Linux), so it is never closed twice.
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 && errno != EINTR) throw EWriteError();
}

void TFileStream::Sync() {
  if (fd_ < 0) return;
  while (fdatasync(fd_) != 0) {
    if (errno != EINTR) throw EWriteError();
  }
}

void TFileStream::Write(const void* data, std::size_t size) {
  struct stat st;
  if (fstat(fd_, &st) != 0) throw EWriteError();
  const std::int64_t sizeBefore = st.st_size;
  const std::int64_t positionBefore = position_;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd_, p + done, size - done, static_cast<off_t>(position_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Take back what did get written, so that the caller can write the same bytes again later without
      // leaving a torn record in the file. (Appending is the only use; bytes overwritten inside the file
      // are not restored.)
      if (position_ + static_cast<std::int64_t>(done) > sizeBefore) {
        while (ftruncate(fd_, sizeBefore) != 0 && errno == EINTR) {
        }
      }
      position_ = positionBefore;
      throw EWriteError();
    }
    done += static_cast<std::size_t>(n);
  }
  position_ += static_cast<std::int64_t>(size);
}

std::size_t TFileStream::Read(void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd_, p + done, size - done, static_cast<off_t>(position_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  position_ += static_cast<std::int64_t>(done);
  return done;
}

std::int64_t TFileStream::Size() const {
  struct stat st;
  return fstat(fd_, &st) == 0 ? st.st_size : 0;
}

void TMemoryStream::Write(const void* data, std::size_t size) {
  if (size == 0) return;
  const auto at = static_cast<std::size_t>(position_);
  // Grows first, so that a failed allocation leaves the stream as it was.
  if (at + size > bytes_.size()) bytes_.resize(at + size);
  std::memcpy(bytes_.data() + at, data, size);
  position_ += static_cast<std::int64_t>(size);
}

std::size_t TMemoryStream::Read(void* data, std::size_t size) {
  const auto at = static_cast<std::size_t>(position_);
  if (at >= bytes_.size()) return 0;
  const std::size_t n = std::min(size, bytes_.size() - at);
  std::memcpy(data, bytes_.data() + at, n);
  position_ += static_cast<std::int64_t>(n);
  return n;
}

void TMemoryStream::Clear() {
  bytes_.clear();
  position_ = 0;
}

}  // namespace hibarune
