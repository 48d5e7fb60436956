#pragma once
// Checks of written Ogg Vorbis files for tests: the pages walked one by one (capture pattern, CRC,
// sequence numbers, serial numbers, begin and end marks) and the sound decoded with libvorbisfile.
#include <cstdint>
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

// What ogginfo says of the file when it fails or reports any warning or error; empty when it accepts the
// file without a word of complaint (a file counts as good only then).
std::string OgginfoComplaints(const std::string& path);

}  // namespace hibarune::test
