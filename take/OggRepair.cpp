// SPDX-License-Identifier: GPL-3.0-or-later
#include "take/OggRepair.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/FileIo.h"

namespace hibarune {

namespace {

// Checks an Ogg Vorbis file page by page and, where its end was cut short, finishes it at the last
// complete packet. The scan walks from byte 0, verifying checksum and sequence, and remembers the
// last page on which a packet ends. Finishing rewrites that page with the end mark and truncates
// the file behind it, so it needs a scan of the same, unchanged file. Finishing and ending return
// an empty string for success and a reason otherwise. The checksum table is built at compile time.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> CrcTable = MakeCrcTable();

// The fixed part of a page header; the lacing table follows it, one byte for each segment, and
// then the body.
constexpr std::size_t HeaderSize = 27;
constexpr std::size_t CrcField = 22;
constexpr std::uint8_t FirstPage = 0x02;
constexpr std::uint8_t LastPage = 0x04;

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::int64_t Le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Goes from the highest byte down, so the result does not depend on the machine's byte order.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<std::int64_t>(v);
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string SystemReason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Reads the file through a window, so that a long recording costs a few hundred reads, not three a page.
class TWindowReader {
 public:
  // The window of 262144 bytes must hold the largest page whole: 27 + 255 + 255 * 255 = 65307
  // bytes.
  explicit TWindowReader(int fd) : fd_(fd), window_(1 << 18) {}

  // The `size` bytes at `offset`, or nullptr when the file ends first (`failed` tells a read error).
  const std::uint8_t* At(std::int64_t offset, std::size_t size) {
    // A hit costs no read. A miss refills the same buffer from `offset` on, so a pointer returned
    // earlier is good only until the next call.
    if (offset >= start_ && offset + static_cast<std::int64_t>(size) <= start_ + static_cast<std::int64_t>(filled_))
      return window_.data() + (offset - start_);
    start_ = offset;
    filled_ = ReadAll(fd_, window_.data(), window_.size(), start_);
    // A short read with errno at zero is taken as the end of the file, not as an error.
    if (filled_ < window_.size() && errno != 0) {
      failed = SystemReason("read");
      return nullptr;
    }
    return size <= filled_ ? window_.data() : nullptr;
  }

  std::string failed;

 private:
  int fd_;
  std::vector<std::uint8_t> window_;
  std::int64_t start_ = 0;
  std::size_t filled_ = 0;
};

// Copied out of the window, whose bytes may be replaced by the next read.
struct TPageFacts {
  std::int64_t offset = 0;
  std::size_t segments = 0;
  int lastPacketEnd = -1;  // index of the last lacing value below 255: a packet ends there
  std::int64_t granule = 0;
  std::uint8_t flags = 0;
};

}  // namespace

std::uint32_t OggCrc(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // The checksum's own four bytes count as zero, so a stored page can be verified, and a changed
    // one summed, without clearing the field first.
    const std::uint8_t byte = (i >= CrcField && i < CrcField + 4) ? 0 : data[i];
    crc = (crc << 8) ^ CrcTable[((crc >> 24) ^ byte) & 0xff];
  }
  return crc;
}

// A failed read returns early with `why` set. Damage reaching beyond `damageFrom` is taken as the
// end of the stream; damage wholly before it gives Damaged.
TOggScan ScanOggStream(int fd, std::int64_t damageFrom) {
  TOggScan scan;
  if (!FileSize(fd, scan.fileSize)) {
    scan.why = SystemReason("fstat");
    return scan;
  }
  TWindowReader reader(fd);
  // Only what the end needs is kept: the last page on which a packet ends.
  TPageFacts lastEnding;
  int packetsEnded = 0;
  bool sawEnd = false;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::int64_t offset = 0;
  std::int64_t pages = 0;
  // True when the stream ends before this page; otherwise the verdict is set. `extent`: where the
  // damaged bytes end. The size that reached the disk was taken while writes went on, so it may fall
  // inside a page: a page that runs past it may be damaged too.
  constexpr std::int64_t PastTheEnd = std::numeric_limits<std::int64_t>::max();
  auto damaged = [&](const std::string& what, std::int64_t extent) {
    const bool incomplete = what == "an incomplete page";
    if (pages == 0 && !incomplete) {
      scan.verdict = TOggScan::TVerdict::NotOggVorbis;
      scan.why = "the file does not begin with an Ogg page";
      return false;
    }
    // With `damageFrom` 1000, a page of 200 bytes at 900 with a wrong checksum reaches 1100 and
    // merely ends the stream; one of 50 bytes reaches 950 and is Damaged.
    if (extent > damageFrom) return true;
    scan.verdict = TOggScan::TVerdict::Damaged;
    scan.why = what + " at byte " + std::to_string(offset);
    return false;
  };

  while (offset < scan.fileSize) {
    // A page cut short at the end of the file still starts as a page does.
    const auto probe = static_cast<std::size_t>(std::min<std::int64_t>(scan.fileSize - offset, 4));
    const std::uint8_t* start = reader.At(offset, probe);
    if (start == nullptr) {
      scan.why = reader.failed.empty() ? "the file became shorter while being read" : reader.failed;
      return scan;
    }
    // Compared before the next read, which may move the window from under `start`.
    const bool startsAPage = std::memcmp(start, "OggS", probe) == 0;
    const std::uint8_t* header = reader.At(offset, HeaderSize);
    if (header == nullptr && !reader.failed.empty()) {
      scan.why = reader.failed;
      return scan;
    }
    if (header == nullptr || std::memcmp(header, "OggS", 4) != 0 || header[4] != 0) {
      const bool incomplete = header == nullptr && startsAPage;
      if (!damaged(incomplete ? "an incomplete page" : "no page", incomplete ? PastTheEnd : offset + 1)) return scan;
      break;
    }
    const std::size_t segments = header[26];
    const std::uint8_t* table = reader.At(offset, HeaderSize + segments);
    if (table == nullptr) {
      if (!reader.failed.empty()) {
        scan.why = reader.failed;
        return scan;
      }
      if (!damaged("an incomplete page", PastTheEnd)) return scan;
      break;
    }
    std::size_t bodySize = 0;
    // The lacing values add up to the body's size. A packet of 600 bytes is laced 255, 255, 90,
    // and one of 510 as 255, 255, 0: a value below 255 closes it.
    for (std::size_t i = 0; i < segments; ++i) bodySize += table[HeaderSize + i];
    const std::size_t pageSize = HeaderSize + segments + bodySize;
    const std::uint8_t* bytes = reader.At(offset, pageSize);
    if (bytes == nullptr) {
      if (!reader.failed.empty()) {
        scan.why = reader.failed;
        return scan;
      }
      if (!damaged("an incomplete page", PastTheEnd)) return scan;
      break;
    }
    if (OggCrc(bytes, pageSize) != Le32(bytes + CrcField)) {
      if (!damaged("a page with a wrong checksum", offset + static_cast<std::int64_t>(pageSize))) return scan;
      break;
    }

    TPageFacts facts;
    facts.offset = offset;
    facts.segments = segments;
    facts.flags = bytes[5];
    facts.granule = Le64(bytes + 6);
    // The last match wins; -1 stays when the page holds only the middle of a packet.
    for (std::size_t i = 0; i < segments; ++i)
      if (bytes[HeaderSize + i] < 255) facts.lastPacketEnd = static_cast<int>(i);
    const std::uint32_t pageSerial = Le32(bytes + 14);
    const std::uint32_t pageSequence = Le32(bytes + 18);
    if (pages == 0) {
      const std::uint8_t* body = bytes + HeaderSize + segments;
      // The identification header: packet type 1, "vorbis", version, channels, then the rate.
      if (!(facts.flags & FirstPage) || bodySize < 16 || body[0] != 1 || std::memcmp(body + 1, "vorbis", 6) != 0) {
        scan.verdict = TOggScan::TVerdict::NotOggVorbis;
        scan.why = "the file does not begin with a Vorbis stream";
        return scan;
      }
      serial = pageSerial;
      // The rate comes after 1 byte of type, 6 of name, 4 of version and 1 of channels; the size
      // check above covers its four bytes.
      scan.rate = Le32(body + 12);
    } else if (sawEnd || pageSerial != serial || pageSequence != sequence + 1 || (facts.flags & FirstPage)) {
      scan.verdict = TOggScan::TVerdict::Damaged;
      scan.why = "the pages at byte " + std::to_string(offset) + " do not continue the stream";
      return scan;
    }
    sequence = pageSequence;
    sawEnd = (facts.flags & LastPage) != 0;
    for (std::size_t i = 0; i < segments; ++i)
      if (bytes[HeaderSize + i] < 255) ++packetsEnded;
    if (facts.lastPacketEnd >= 0) {
      lastEnding = facts;
      // The first three packets are the headers; audio starts with the fourth.
      if (packetsEnded > 3) scan.audio = true;
    }
    offset += static_cast<std::int64_t>(pageSize);
    ++pages;
  }

  // Passing this check also means `lastEnding` was filled in, which the code below relies on.
  if (packetsEnded < 3) {
    scan.verdict = TOggScan::TVerdict::NoHeaders;
    scan.why = "the stream's three headers are not complete";
    return scan;
  }
  scan.lastPageOffset = lastEnding.offset;
  scan.granule = lastEnding.granule;
  const std::size_t keptBody = [&] {
    const std::uint8_t* table = reader.At(lastEnding.offset, HeaderSize + lastEnding.segments);
    std::size_t size = 0;
    for (int i = 0; table != nullptr && i <= lastEnding.lastPacketEnd; ++i) size += table[HeaderSize + i];
    return size;
  }();
  if (!reader.failed.empty()) {
    scan.verdict = TOggScan::TVerdict::ReadFailed;
    scan.why = reader.failed;
    return scan;
  }
  // For a last page at 5000 laced 255, 40, 255, 255, the last packet ends at index 1: 5000 + 27 +
  // 2 + 295 = 5324. If the file ends with that page, at 5836, `cutBytes` is 512.
  scan.finishedSize =
      lastEnding.offset + static_cast<std::int64_t>(HeaderSize + lastEnding.lastPacketEnd + 1 + keptBody);
  scan.cutBytes = scan.fileSize - scan.finishedSize;
  // A stream that ends exactly on a packet but lacks the end mark still needs repair, with nothing
  // to cut.
  const bool whole = scan.cutBytes == 0 && (lastEnding.flags & LastPage) != 0;
  scan.verdict = whole ? TOggScan::TVerdict::Whole : TOggScan::TVerdict::Repairable;
  return scan;
}

std::string FinishOggStream(int fd, const TOggScan& scan) {
  if (scan.verdict != TOggScan::TVerdict::Repairable) return "nothing to finish";
  auto readAt = [fd](std::uint8_t* to, std::size_t size, std::int64_t at) -> std::string {
    if (ReadAll(fd, to, size, at) == size) return {};
    return errno != 0 ? SystemReason("read") : std::string("the file became shorter");
  };
  std::vector<std::uint8_t> page(HeaderSize + 255);
  std::string failure = readAt(page.data(), HeaderSize, scan.lastPageOffset);
  if (failure.empty()) failure = readAt(page.data() + HeaderSize, page[26], scan.lastPageOffset + HeaderSize);
  if (!failure.empty()) return failure;
  // The page keeps its segments up to the last packet that ends on it; its granule position already
  // belongs to that packet, so only the segment count, the mark and the checksum change.
  std::size_t kept = page[26];
  while (kept > 0 && page[HeaderSize + kept - 1] == 255) --kept;
  std::size_t body = 0;
  for (std::size_t i = 0; i < kept; ++i) body += page[HeaderSize + i];
  // Taken from the old segment count, before it is overwritten: the body on disk still lies behind
  // the whole old table.
  const std::size_t bodyAt = HeaderSize + page[26];
  page.resize(HeaderSize + kept + body);
  // Catches a page that changed since the scan, before anything is written.
  if (static_cast<std::int64_t>(page.size()) != scan.finishedSize - scan.lastPageOffset)
    return "the last page is not what the scan found";
  failure = readAt(page.data() + HeaderSize + kept, body, scan.lastPageOffset + static_cast<std::int64_t>(bodyAt));
  if (!failure.empty()) return failure;
  page[26] = static_cast<std::uint8_t>(kept);
  page[5] |= LastPage;
  // Comes last, since the checksum covers the new count and the mark.
  PutLe32(page.data() + CrcField, OggCrc(page.data(), page.size()));
  // Written before truncating: dropping lacing values moves the body forward, so its last bytes on
  // disk lie beyond the finished size, and cutting first would lose them if the write then failed.
  if (!WriteAll(fd, page.data(), page.size(), scan.lastPageOffset)) return SystemReason("write");
  if (!Truncate(fd, scan.finishedSize)) return SystemReason("truncate");
  if (!SyncData(fd)) return SystemReason("fdatasync");
  return {};
}

// After a success, a second call finds the stream Whole and writes nothing.
std::string EndStreamOnDisk(int fd) {
  std::int64_t size = 0;
  if (!FileSize(fd, size)) return SystemReason("fstat");
  // A page running past the end is a write cut short; anything wrong before it is not ours to mend.
  const TOggScan scan = ScanOggStream(fd, size);
  switch (scan.verdict) {
    case TOggScan::TVerdict::Whole: return {};
    case TOggScan::TVerdict::Repairable: return FinishOggStream(fd, scan);
    case TOggScan::TVerdict::NoHeaders:
      return scan.why.empty() ? std::string("the stream's headers are not on the disk") : scan.why;
    // Damaged, foreign or unreadable files end up here and are left as they are.
    default: return scan.why.empty() ? std::string("the file is not a stream that can be ended") : scan.why;
  }
}

}  // namespace hibarune
