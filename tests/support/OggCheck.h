#pragma once
// Checks of written Ogg Vorbis files for tests: the pages walked one by one (capture pattern, CRC,
// sequence numbers, serial numbers, begin and end marks) and the sound decoded with libvorbisfile.
#include <cstdint>
#include <string>
#include <vector>

namespace hibarune::test {

struct OggPageInfo {
  std::size_t offset = 0;  // of the page in the file
  std::size_t length = 0;  // header and body
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::int64_t granule = 0;
  bool continued = false;
  bool bos = false;
  bool eos = false;
};

struct OggWalk {
  std::vector<OggPageInfo> pages;
  std::string error;  // empty when every byte belongs to a well-formed page with a correct CRC
};

// Parses the file as a run of Ogg pages and nothing else.
OggWalk WalkOggPages(const std::vector<std::uint8_t>& file);

// Empty when the file is one complete logical stream: well-formed pages, one serial number, sequence
// numbers 0, 1, 2, ... without a gap, the begin mark on the first page only and the end mark on the
// last page only. Otherwise says what is wrong.
std::string CheckOggStream(const std::vector<std::uint8_t>& file);

struct DecodedVorbis {
  int channels = 0;
  long rate = 0;
  std::vector<float> samples;  // interleaved
  std::string error;           // empty when the whole file decoded
  std::size_t Frames() const { return channels ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// Decodes the whole file with libvorbisfile.
DecodedVorbis DecodeVorbis(const std::vector<std::uint8_t>& file);

std::vector<std::uint8_t> ReadFileBytes(const std::string& path);

}  // namespace hibarune::test
