// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Checks of written Ogg Vorbis files for tests: the pages walked one by one (capture pattern, CRC,
// sequence numbers, serial numbers, begin and end marks) and the sound decoded with libvorbisfile.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hibarune::test {

struct TOggPageInfo {
  std::size_t offset = 0;  // of the page in the file
  std::size_t length = 0;  // header and body
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::int64_t granule = 0;
  int packetsEnded = 0;  // packets whose last segment is on this page
  bool continued = false;
  bool bos = false;
  bool eos = false;
};

struct TOggWalk {
  std::vector<TOggPageInfo> pages;
  std::string error;  // empty when every byte belongs to a well-formed page with a correct CRC
};

// Parses the file as a run of Ogg pages and nothing else.
TOggWalk WalkOggPages(const std::vector<std::uint8_t>& file);

// Empty when the file is one complete logical Vorbis stream: well-formed pages, one serial number,
// sequence numbers 0, 1, 2, ... without a gap, the begin mark on the first page only and the end mark
// on the last page only, and granule positions as players expect them: 0 on the pages of the three
// headers, positive on every audio page on which a packet ends (-1 on one where none does), never
// decreasing. Otherwise says what is wrong.
std::string CheckOggStream(const std::vector<std::uint8_t>& file);
// The same, and the last page's granule position (the stream's length) is exactly `frames`.
std::string CheckOggStream(const std::vector<std::uint8_t>& file, std::uint64_t frames);

// The same checks on a file read page by page from the disk, for files too large to hold in memory (a
// day of sound is gigabytes). `frames`, when given, is the length the last granule position must have.
struct TOggFileCheck {
  std::string error;        // empty when the file passes
  std::uint64_t bytes = 0;  // read from the file
  std::uint64_t pages = 0;
  std::int64_t lastGranule = 0;
};
TOggFileCheck CheckOggFile(const std::string& path);
TOggFileCheck CheckOggFile(const std::string& path, std::uint64_t frames);

struct TDecodedVorbis {
  int channels = 0;
  long rate = 0;
  std::vector<float> samples;  // interleaved
  std::string error;           // empty when the whole file decoded
  std::size_t Frames() const { return channels ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// Decodes the whole file with libvorbisfile.
TDecodedVorbis DecodeVorbis(const std::vector<std::uint8_t>& file);
// Decodes the first `length` bytes without seeking, as from a pipe: a file whose writer was killed
// mid-page decodes up to its last complete page.
TDecodedVorbis DecodeVorbisSequentially(const std::vector<std::uint8_t>& file, std::size_t length);

// Decodes the whole file from the disk with libvorbisfile, handing each stretch of decoded sound to
// `each` (one array of `frames` floats per channel) instead of keeping it.
struct TDecodedVorbisFile {
  int channels = 0;
  long rate = 0;
  std::uint64_t frames = 0;    // decoded
  std::int64_t pcmTotal = -1;  // the length libvorbisfile reads from the stream's end when it opens the file
  std::string error;           // empty when the whole file decoded
};
TDecodedVorbisFile DecodeVorbisFile(const std::string& path,
                                    const std::function<void(const float* const* pcm, long frames)>& each);

// What ogginfo says of the file when it fails or reports any warning or error; empty when it accepts the
// file without a word of complaint (a file counts as good only then).
std::string OgginfoComplaints(const std::string& path);

}  // namespace hibarune::test
