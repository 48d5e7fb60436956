// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/FileIo.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace hibarune {

// Moves whole buffers to and from descriptors, and sizes, truncates and syncs files. The kernel
// may transfer less than asked or be interrupted by a signal, so the transfers loop until the
// buffer is done and EINTR is retried. Failures come back as a short count or false, with the
// reason in errno.
std::size_t ReadAll(int fd, void* data, std::size_t size, std::int64_t at) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    // If 100 bytes are wanted at 4096 and 60 arrive, the next call asks for 40 at 4156.
    const ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      // Zero errno tells a caller that the short count means end of file, not an error.
      errno = 0;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool WriteAll(int fd, const void* data, std::size_t size, std::int64_t at, std::size_t* done) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t written = 0;
  bool whole = true;
  while (written < size) {
    // InOrder stands for no position: bytes go wherever the descriptor stands, as pipes require.
    const ssize_t n = at == InOrder ? ::write(fd, p + written, size - written)
                                    : pwrite(fd, p + written, size - written,
                                             static_cast<off_t>(at + static_cast<std::int64_t>(written)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing and says no error would otherwise be asked again for ever.
      if (n == 0) errno = EIO;
      whole = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // Set on failure too, so the caller can undo a partial write.
  if (done != nullptr) *done = written;
  return whole;
}

bool FileSize(int fd, std::int64_t& size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  size = st.st_size;
  return true;
}

bool Truncate(int fd, std::int64_t size) {
  while (ftruncate(fd, static_cast<off_t>(size)) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool SyncData(int fd) {
  while (fdatasync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

std::string Absolute(const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  std::vector<char> cwd(PATH_MAX);
  // Without a readable working folder the name stays relative.
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return name;
  return std::string(cwd.data()) + "/" + name;
}

}  // namespace hibarune
