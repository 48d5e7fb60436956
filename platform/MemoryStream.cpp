// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstring>

#include "platform/Stream.h"

namespace hibarune {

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
