// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/OggCheck.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace hibarune::test {

namespace {

// The Ogg CRC: polynomial 0x04c11db7, initial value 0, not reflected, no final xor.
const std::array<std::uint32_t, 256>& CrcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      // Shifts eight bits out at the top and xors the polynomial in whenever a 1 leaves. For i =
      // 1, seven shifts bring 0x01000000 to 0x80000000 and the eighth gives 0x04c11db7.
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  return table;
}

// Assembles the value byte by byte, whatever the host's byte order: 01 02 00 00 gives 513. The
// cast on p[3] keeps a high top byte from being shifted into the sign bit of an int.
std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

// end: where reading stops, at most the size of the bytes.
struct TMemoryFile {
  // Not owned: the vector must outlive the decoder that reads through this.
  const std::vector<std::uint8_t>* bytes;
  std::size_t end;
  std::size_t position = 0;
};

// Follows fread: returns the number of items, cut short at `end`, and 0 there, which libvorbisfile
// takes as the end of the stream. The subtraction relies on position never passing `end`.
std::size_t ReadMemory(void* ptr, std::size_t size, std::size_t count, void* source) {
  auto* f = static_cast<TMemoryFile*>(source);
  const std::size_t n = std::min(size * count, f->end - f->position);
  std::memcpy(ptr, f->bytes->data() + f->position, n);
  f->position += n;
  return size ? n / size : 0;
}

// Follows fseek. A target outside 0..end is refused and leaves position as it was, which keeps the
// bound ReadMemory relies on. The end itself is a valid target, since libvorbisfile seeks there to
// learn the length.
int SeekMemory(void* source, ogg_int64_t offset, int whence) {
  auto* f = static_cast<TMemoryFile*>(source);
  const auto size = static_cast<ogg_int64_t>(f->end);
  ogg_int64_t to = whence == SEEK_SET   ? offset
                   : whence == SEEK_CUR ? static_cast<ogg_int64_t>(f->position) + offset
                                        : size + offset;
  if (to < 0 || to > size) return -1;
  f->position = static_cast<std::size_t>(to);
  return 0;
}

long TellMemory(void* source) { return static_cast<long>(static_cast<TMemoryFile*>(source)->position); }

}  // namespace

namespace {

// Reads the page at the start of p (left bytes there, at its offset in the file). Returns its length,
// or 0 with the error set when the bytes are not one whole, well-formed page with a correct CRC.
std::size_t ParsePage(const std::uint8_t* p, std::size_t left, std::uint64_t at, TOggPageInfo& page,
                      std::string& error) {
  // The fixed part of a header has 27 bytes. The length is tested first, so that nothing past the
  // given bytes is read.
  if (left < 27 || std::memcmp(p, "OggS", 4) != 0 || p[4] != 0) {
    error = "no page header at offset " + std::to_string(at);
    return 0;
  }
  const std::size_t segments = p[26];
  if (left < 27 + segments) {
    error = "truncated lacing at offset " + std::to_string(at);
    return 0;
  }
  std::size_t body = 0;
  int packetsEnded = 0;
  for (std::size_t s = 0; s < segments; ++s) {
    // A packet is a run of 255s closed by a smaller value. Lacing 255, 255, 90, 40 means a body of
    // 640 bytes on which two packets end; a final 255 leaves its packet to go on in the next page.
    body += p[27 + s];
    if (p[27 + s] < 255) ++packetsEnded;
  }
  const std::size_t length = 27 + segments + body;
  if (left < length) {
    error = "torn page at offset " + std::to_string(at);
    return 0;
  }
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // The checksum was computed with its own field, bytes 22 to 25, set to zero, so it is read as
    // zero here too.
    const std::uint8_t byte = (i >= 22 && i < 26) ? 0 : p[i];
    crc = (crc << 8) ^ CrcTable()[((crc >> 24) ^ byte) & 0xff];
  }
  if (crc != Le32(p + 22)) {
    error = "bad CRC on the page at offset " + std::to_string(at);
    return 0;
  }
  // Filled in only once the checksum matches; on a failure the caller's page stays as it was.
  page = {};
  page.offset = static_cast<std::size_t>(at);
  page.length = length;
  page.packetsEnded = packetsEnded;
  page.continued = p[5] & 1;
  page.bos = p[5] & 2;
  page.eos = p[5] & 4;
  std::uint64_t granule = 0;
  // Little-endian, so the top byte, p[13], goes in first. Eight 0xff bytes become -1, the mark of
  // a page on which no packet ends.
  for (int i = 7; i >= 0; --i) granule = granule << 8 | p[6 + i];
  page.granule = static_cast<std::int64_t>(granule);
  page.serial = Le32(p + 14);
  page.sequence = Le32(p + 18);
  return length;
}

// The rules of one complete logical Vorbis stream, applied page by page, so that a file need not be
// held whole. Counts are 64-bit: a day of sound has about a million pages, and its granule positions
// pass 2^32.
class TStreamRules {
 public:
  // The page with this index; `last`: no page follows it.
  std::string Page(std::uint64_t index, const TOggPageInfo& page, bool last) {
    const std::string where = "page " + std::to_string(index) + ": ";
    // The first page sets the serial number for the rest. Pages must come in order, since the
    // packet count and the highest position carry over from one to the next.
    if (index == 0) serial_ = page.serial;
    if (page.serial != serial_) return where + "second serial number";
    // The field has 32 bits; a stream long enough to wrap it goes on from 0.
    if (page.sequence != static_cast<std::uint32_t>(index))
      return where + "sequence number " + std::to_string(page.sequence);
    if (page.bos != (index == 0)) return where + (page.bos ? "begin mark after the first page" : "no begin mark");
    if (page.eos != last) return where + (page.eos ? "end mark before the last page" : "no end mark on the last page");
    // Vorbis puts its three headers first, and audio starts on a page of its own.
    const std::string granule = where + "granule position " + std::to_string(page.granule);
    // Decided before this page's packets are added, so the page that completes the third header
    // still counts as a header page. Pages ending 1 and 2 packets bring the count to 3, and the
    // next is audio; ending 1 and then 3 makes 4, so audio shares a header page.
    const bool header = packets_ < 3;
    packets_ += page.packetsEnded;
    if (header) {
      if (packets_ > 3) return granule + ": audio on a header page";
      if (page.granule != 0) return granule + " on a header page";
      return {};
    }
    if (page.packetsEnded == 0) {
      if (page.granule != -1) return granule + " on a page where no packet ends";
      return {};
    }
    // A stream without any sound ends on a page whose position is 0, the length of the sound.
    const bool emptyStream = page.eos && highest_ == 0 && page.granule == 0;
    if (page.granule <= 0 && !emptyStream) return granule + ", not positive, on an audio page";
    // An equal position passes; only a step back is a fault.
    if (page.granule < highest_) return granule + ", lower than the " + std::to_string(highest_) + " before";
    highest_ = page.granule;
    return {};
  }
  // Called after the last page, for what no single page shows: that there were pages at all, and
  // enough packets for the headers.
  std::string Finish(std::uint64_t pages) const {
    if (pages == 0) return "no pages";
    if (packets_ < 3) return "fewer than three header packets";
    return {};
  }

 private:
  std::uint32_t serial_ = 0;
  std::uint64_t packets_ = 0;
  std::int64_t highest_ = 0;
};

// A Vorbis granule position counts the frames complete by the end of the page, so the last one is
// the length of the sound. A last page on which no packet ends has -1 and does not match a real
// length.
std::string LastGranuleFault(std::int64_t last, std::uint64_t frames) {
  if (last == static_cast<std::int64_t>(frames)) return {};
  return "the last granule position is " + std::to_string(last) + ", not the " + std::to_string(frames) +
         " frames given";
}

}  // namespace

// Stops at the first bad page and keeps those before it. An empty file yields no pages and no
// error; TStreamRules::Finish reports that case.
TOggWalk WalkOggPages(const std::vector<std::uint8_t>& file) {
  TOggWalk walk;
  std::size_t at = 0;
  while (at < file.size()) {
    TOggPageInfo page;
    const std::size_t length = ParsePage(file.data() + at, file.size() - at, at, page, walk.error);
    if (length == 0) return walk;
    walk.pages.push_back(page);
    at += length;
  }
  return walk;
}

// Walks the whole file before applying the stream rules, so a damaged page is reported ahead of a
// broken rule on an earlier page.
std::string CheckOggStream(const std::vector<std::uint8_t>& file) {
  const TOggWalk walk = WalkOggPages(file);
  if (!walk.error.empty()) return walk.error;
  TStreamRules rules;
  for (std::size_t i = 0; i < walk.pages.size(); ++i)
    if (std::string error = rules.Page(i, walk.pages[i], i + 1 == walk.pages.size()); !error.empty()) return error;
  return rules.Finish(walk.pages.size());
}

std::string CheckOggStream(const std::vector<std::uint8_t>& file, std::uint64_t frames) {
  std::string error = CheckOggStream(file);
  if (!error.empty()) return error;
  // There is a last page here, because Finish turns down a stream without pages.
  return LastGranuleFault(WalkOggPages(file).pages.back().granule, frames);
}

TOggFileCheck CheckOggFile(const std::string& path) {
  TOggFileCheck check;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    check.error = "cannot open " + path;
    return check;
  }
  // A page is judged once the next one is read (or the file ends): only then is it known to be last.
  std::vector<std::uint8_t> bytes(65536 + 27 + 255);
  TStreamRules rules;
  TOggPageInfo held;
  bool holding = false;
  std::uint64_t at = 0;
  for (;;) {
    // Read in three steps, because each part gives the length of the next: 27 fixed bytes, the
    // lacing, the body. A short read just leaves `have` small, and ParsePage then names the fault.
    std::size_t have = std::fread(bytes.data(), 1, 27, file);
    if (have == 0) break;
    if (have == 27 && std::memcmp(bytes.data(), "OggS", 4) == 0)
      have += std::fread(bytes.data() + 27, 1, bytes[26], file);
    if (have >= 27 + std::size_t{bytes[26]} && std::memcmp(bytes.data(), "OggS", 4) == 0) {
      // At most 255 * 255 = 65025 bytes, so the largest page, 27 + 255 + 65025 = 65307, fits the
      // buffer.
      std::size_t body = 0;
      for (std::size_t s = 0; s < bytes[26]; ++s) body += bytes[27 + s];
      have += std::fread(bytes.data() + have, 1, body, file);
    }
    TOggPageInfo page;
    const std::size_t length = ParsePage(bytes.data(), have, at, page, check.error);
    if (length == 0) break;
    if (holding) {
      // check.pages does not count the new page yet, so the held one has index pages - 1: while
      // the third page is taken in, pages is 2 and the held page is number 1.
      check.error = rules.Page(check.pages - 1, held, false);
      if (!check.error.empty()) break;
    }
    held = page;
    holding = true;
    ++check.pages;
    at += length;
  }
  // fread returns 0 at the end of the file and on a failure alike; ferror tells them apart. An
  // error already found is kept.
  if (std::ferror(file) && check.error.empty()) check.error = "read error at offset " + std::to_string(at);
  std::fclose(file);
  // Counts the whole pages accepted by ParsePage, not the bytes of a broken one.
  check.bytes = at;
  if (!check.error.empty()) return check;
  if (holding) check.error = rules.Page(check.pages - 1, held, true);
  if (check.error.empty()) check.error = rules.Finish(check.pages);
  check.lastGranule = held.granule;
  return check;
}

TOggFileCheck CheckOggFile(const std::string& path, std::uint64_t frames) {
  TOggFileCheck check = CheckOggFile(path);
  if (check.error.empty()) check.error = LastGranuleFault(check.lastGranule, frames);
  return check;
}

namespace {

// Hands every decoded block to `each` in order; empty at the stream's end, else what went wrong.
std::string ReadAll(OggVorbis_File& vf, const std::function<void(const float* const* pcm, long frames)>& each) {
  std::uint64_t done = 0;
  for (;;) {
    float** pcm = nullptr;
    int section = 0;
    // The arrays belong to the decoder and hold only until the next call, so `each` must use or
    // copy them at once. A negative result, such as the one for a gap in the data, ends the
    // reading, although libvorbisfile could go on after it.
    const long frames = ov_read_float(&vf, &pcm, 4096, &section);
    if (frames == 0) return {};
    if (frames < 0) return "decode error " + std::to_string(frames) + " after " + std::to_string(done) + " frames";
    each(pcm, frames);
    done += static_cast<std::uint64_t>(frames);
  }
}

// The callbacks decide how the source is read: with seek and tell it is opened as a seekable file,
// without them as a stream read once from front to back.
TDecodedVorbis Decode(TMemoryFile& source, const ov_callbacks& callbacks) {
  TDecodedVorbis decoded;
  OggVorbis_File vf;
  if (const int opened = ov_open_callbacks(&source, &vf, nullptr, 0, callbacks); opened != 0) {
    decoded.error = "not an Ogg Vorbis stream (" + std::to_string(opened) + ")";
    return decoded;
  }
  const vorbis_info* info = ov_info(&vf, -1);
  decoded.channels = info->channels;
  decoded.rate = info->rate;
  decoded.error = ReadAll(vf, [&decoded](const float* const* pcm, long frames) {
    // Turns one array per channel into interleaved samples: for stereo, left 0, right 0, left 1,
    // right 1.
    for (long i = 0; i < frames; ++i)
      for (int c = 0; c < decoded.channels; ++c) decoded.samples.push_back(pcm[c][i]);
  });
  ov_clear(&vf);
  return decoded;
}

}  // namespace

TDecodedVorbis DecodeVorbis(const std::vector<std::uint8_t>& file) {
  TMemoryFile source{&file, file.size()};
  // No close callback, as the bytes stay the caller's.
  return Decode(source, {ReadMemory, SeekMemory, nullptr, TellMemory});
}

TDecodedVorbisFile DecodeVorbisFile(const std::string& path,
                                    const std::function<void(const float* const* pcm, long frames)>& each) {
  TDecodedVorbisFile decoded;
  OggVorbis_File vf;
  // ov_fopen seeks with fseeko and tells with ftell, both 64-bit here: files past 4 GiB open whole.
  if (const int opened = ov_fopen(path.c_str(), &vf); opened != 0) {
    decoded.error = "not an Ogg Vorbis stream (" + std::to_string(opened) + ")";
    return decoded;
  }
  const vorbis_info* info = ov_info(&vf, -1);
  decoded.channels = info->channels;
  decoded.rate = info->rate;
  decoded.pcmTotal = ov_pcm_total(&vf, -1);
  decoded.error = ReadAll(vf, [&](const float* const* pcm, long frames) {
    each(pcm, frames);
    decoded.frames += static_cast<std::uint64_t>(frames);
  });
  ov_clear(&vf);
  return decoded;
}

TDecodedVorbis DecodeVorbisSequentially(const std::vector<std::uint8_t>& file, std::size_t length) {
  // Capped at the real size, so that a larger `length` cannot send ReadMemory past the vector.
  TMemoryFile source{&file, std::min(length, file.size())};
  return Decode(source, {ReadMemory, nullptr, nullptr, nullptr});
}

std::string OgginfoComplaints(const std::string& path) {
  // Both output streams go into the pipe, so complaints on stderr are caught too.
  const std::string command = "ogginfo '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "ogginfo could not be started";
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  const int status = pclose(pipe);
  // The search runs on a lower-case copy, so that the text returned keeps its original case.
  std::string lower = output;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The text is searched as well as the status. The fallback message matters because an empty
  // result means the file was accepted.
  if (status != 0 || lower.find("warning") != std::string::npos || lower.find("error") != std::string::npos)
    return output.empty() ? "ogginfo failed with status " + std::to_string(status) : output;
  return {};
}

}  // namespace hibarune::test
