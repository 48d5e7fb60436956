// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Finishing an Ogg Vorbis file whose writer ended before its last page: the pages are read from the
// start with their lengths and checksums, a torn page at the end is cut off, and the last page on
// which a packet ends becomes the stream's last page, with the end-of-stream mark and a new checksum.
// Bytes of a packet that no later page finishes cannot be decoded and go too; every packet that ends
// stays.
//
// Pure file work on a descriptor the caller opened for reading and writing (and locked); no names,
// no logging. Any thread, one call per file at a time.
#include <cstddef>
#include <cstdint>
#include <string>

namespace hibarune {

// The checksum of an Ogg page: CRC-32 with the polynomial 0x04C11DB7, not reflected, starting at 0,
// no final inversion, over the whole page with its checksum field (bytes 22 to 25) taken as zero.
std::uint32_t OggCrc(const std::uint8_t* data, std::size_t size);

struct TOggScan {
  enum class TVerdict {
    Whole,         // already ends with the end-of-stream mark on a page that ends a packet: nothing to do
    Repairable,    // can be finished: see the fields below
    NotOggVorbis,  // does not start with the first page of a Vorbis stream: not ours to touch
    Damaged,       // a damaged page before the point from which damage is expected, or pages of more than
                   // one stream
    NoHeaders,     // the stream's three headers never finished: there is nothing to keep
    ReadFailed,
  };
  TVerdict verdict = TVerdict::ReadFailed;
  std::string why;  // for the log and the box, when the verdict is neither Whole nor Repairable

  std::int64_t fileSize = 0;
  std::int64_t lastPageOffset = 0;  // of the page that becomes the last
  std::int64_t finishedSize = 0;    // the file's size once finished
  std::int64_t granule = 0;         // of the last page: the stream's length in samples per channel
  std::uint32_t rate = 0;           // from the identification header
  std::int64_t cutBytes = 0;        // bytes that go: a torn page, a packet that never ended
  bool audio = false;               // at least one page after the headers ends a packet
};

// Reads every page. `damageFrom`: the offset from which a damaged or incomplete page is expected (a
// write cut short, or data that a power cut kept from the disk); the stream then ends before it. So
// is a page that runs past that offset. A damaged page wholly before it is not a crash's doing, and
// the file is left as it is.
TOggScan ScanOggStream(int fd, std::int64_t damageFrom);

// Finishes a Repairable file as its scan says: rewrites the last page, cuts the file after it and forces
// it to the disk. Empty on success, else the system's reason.
std::string FinishOggStream(int fd, const TOggScan& scan);

// Ends the stream with what is on the disk, for a writer that has to give up its last pages while the
// file is still open (a full disk): a torn page at the end is cut off, and the last page on the disk
// that ends a packet takes the end-of-stream mark, rewritten in place with its checksum, so that no
// byte of new room is needed. Empty on success (a stream that already ends is left as it is), else
// why not.
std::string EndStreamOnDisk(int fd);

}  // namespace hibarune
