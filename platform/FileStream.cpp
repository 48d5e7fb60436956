// SPDX-License-Identifier: GPL-3.0-or-later
// What a file stream does the same way on every system: the bytes held until Commit, reads, and the
// copy. Creating, writing out and committing are each system's own (posix/, win32/).
#include <algorithm>
#include <cerrno>

#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/Stream.h"

namespace hibarune {

void TFileStream::SaveCopyAs(const std::string& fileName) const {
  TFileStream copy(fileName, TCreation::ReplaceOnCommit);
  // A copy written in place would otherwise wait whole in memory for its Commit.
  if (copy.HiddenName().empty()) copy.Commit();
  std::vector<std::uint8_t> buffer(1 << 16);
  for (std::int64_t at = 0;;) {
    const std::size_t n = ReadAll(fd_, buffer.data(), buffer.size(), at);
    const int error = errno;
    if (n > 0) copy.Write(buffer.data(), n);
    if (n < buffer.size() && error != 0) throw EWriteError(WriteCause(error), "pread " + WrittenName());
    if (n < buffer.size()) break;
    at += static_cast<std::int64_t>(n);
  }
  copy.Close();
  copy.Commit();
}

void TFileStream::Write(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (held_ && fd_ >= 0) {
    const auto at = static_cast<std::size_t>(position_);
    if (at + size > pending_.size()) pending_.resize(at + size);
    std::copy(p, p + size, pending_.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    WriteOut(p, size, position_);
  }
  position_ += static_cast<std::int64_t>(size);
}

std::size_t TFileStream::Read(void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  if (held_) {
    const auto at = std::min(static_cast<std::size_t>(position_), pending_.size());
    const std::size_t n = std::min(size, pending_.size() - at);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(at), n, p);
    position_ += static_cast<std::int64_t>(n);
    return n;
  }
  if (!regular_) return 0;
  const std::size_t done = ReadAll(fd_, p, size, position_);
  position_ += static_cast<std::int64_t>(done);
  return done;
}

}  // namespace hibarune
