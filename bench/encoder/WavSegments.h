// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A 16-bit stereo 44100 Hz PCM WAV file read one capture segment at a time, as the window's capture
// hands its blocks over: a reused buffer of one segment, never the whole file, so that a tool encoding
// the file costs what the encoding costs and not the memory of the sound (a 3-minute file would
// otherwise be read into tens of megabytes, each page a fault).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hibarune {

class TWavSegments {
 public:
  // Opens the file and reads up to the start of its data chunk. Throws std::runtime_error for a file
  // that cannot be read, is not RIFF WAVE, is in any other format, or has no data chunk.
  explicit TWavSegments(const std::string& path);
  ~TWavSegments();
  TWavSegments(const TWavSegments&) = delete;
  TWavSegments& operator=(const TWavSegments&) = delete;

  // The next segment of `segmentBytes` (a multiple of 4), valid until the next call; the last one is
  // shorter, cut to whole frames; empty at the end. A data length larger than the file (as a writer
  // into a pipe leaves it) means the rest of the file. Throws std::runtime_error when a read fails.
  std::span<const std::uint8_t> Next(std::uint32_t segmentBytes);

 private:
  // Reads up to `size` bytes, fewer only at the end of the file.
  std::size_t ReadFully(std::uint8_t* data, std::size_t size);

  std::string path_;
  int fd_ = -1;
  std::uint64_t left_ = 0;  // bytes of the data chunk not yet handed over
  std::vector<std::uint8_t> segment_;
};

}  // namespace hibarune
