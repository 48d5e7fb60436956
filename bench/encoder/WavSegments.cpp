// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/encoder/WavSegments.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hibarune {

namespace {

std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

TWavSegments::TWavSegments(const std::string& path) : path_(path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // Only a hint: a pipe refuses it and is read all the same.
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  try {
    std::uint8_t riff[12];
    if (ReadFully(riff, sizeof riff) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
      throw std::runtime_error(path + " is not a WAV file");
    bool formatOk = false;
    for (std::uint8_t header[8]; ReadFully(header, sizeof header) == sizeof header;) {
      const std::uint32_t length = Le32(header + 4);
      if (std::memcmp(header, "data", 4) == 0) {
        if (!formatOk) throw std::runtime_error(path + ": data before format");
        left_ = length;
        return;
      }
      // Chunks before the data are read past rather than skipped with a seek, so that a pipe can be the
      // input too; only the start of the format chunk is kept.
      const std::uint64_t padded = std::uint64_t{length} + (length & 1);
      std::uint8_t start[16];
      const std::size_t kept =
          ReadFully(start, static_cast<std::size_t>(std::min<std::uint64_t>(padded, sizeof start)));
      if (std::memcmp(header, "fmt ", 4) == 0 && length >= 16 && kept == 16) {
        formatOk = Le16(start) == 1 && Le16(start + 2) == 2 && Le32(start + 4) == 44100 && Le16(start + 14) == 16;
        if (!formatOk) throw std::runtime_error(path + " is not 16-bit stereo 44100 Hz PCM");
      }
      std::uint64_t passed = kept;
      for (std::uint8_t scratch[4096]; passed < padded;) {
        const std::size_t n =
            ReadFully(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(padded - passed, sizeof scratch)));
        if (n == 0) break;
        passed += n;
      }
      if (passed != padded) break;
    }
    throw std::runtime_error(path + " has no data chunk");
  } catch (...) {
    close(fd_);
    throw;
  }
}

TWavSegments::~TWavSegments() { close(fd_); }

std::span<const std::uint8_t> TWavSegments::Next(std::uint32_t segmentBytes) {
  segment_.resize(segmentBytes);
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left_, segmentBytes));
  const std::size_t got = ReadFully(segment_.data(), wanted);
  // A short read is the end of the file, whatever the data chunk's length said.
  left_ = got < wanted ? 0 : left_ - got;
  return {segment_.data(), got / 4 * 4};
}

std::size_t TWavSegments::ReadFully(std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd_, data + done, size - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read " + path_ + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace hibarune
