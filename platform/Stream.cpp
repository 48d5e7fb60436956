#include "platform/Stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Exception.h"

namespace hibarune {

TFileStream::TFileStream(const std::string& fileName) : fileName_(fileName) {
  fd_ = open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw EFCreateError(fileName);
  // The lock comes before emptying the file, so a file that another recorder holds keeps its content.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd_, 0) != 0) {
    close(fd_);
    throw EFCreateError(fileName);
  }
}

TFileStream::~TFileStream() { close(fd_); }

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
