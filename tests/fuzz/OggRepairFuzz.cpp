// SPDX-License-Identifier: GPL-3.0-or-later
// The repair of a file left by a crash, fed arbitrary files: the scan must give a verdict whose sizes
// fit the file, a file it calls repairable must come out of the finishing whole, with the length and
// the size the scan promised, and ending a stream in place (a full disk) must leave either a whole
// stream or a reason.
//
// The input: one byte of options (bit 0: give every page that starts where the last one ended its
// right checksum, so that the fuzzer reaches past the checksums), four bytes that choose from where
// damage is expected, then the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "take/OggRepair.h"

namespace {

using hibarune::TOggScan;
using TVerdict = TOggScan::TVerdict;

[[noreturn]] void Broken(const char* what, const TOggScan& scan) {
  std::fprintf(stderr,
               "repair broken: %s\n  verdict %d (%s), file %lld, last page at %lld, finished %lld, cut %lld, "
               "granule %lld\n",
               what, static_cast<int>(scan.verdict), scan.why.c_str(), static_cast<long long>(scan.fileSize),
               static_cast<long long>(scan.lastPageOffset), static_cast<long long>(scan.finishedSize),
               static_cast<long long>(scan.cutBytes), static_cast<long long>(scan.granule));
  std::abort();
}

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void FixChecksums(std::vector<std::uint8_t>& file) {
  std::size_t at = 0;
  while (at + 27 <= file.size()) {
    std::uint8_t* page = file.data() + at;
    const std::size_t segments = page[26];
    if (at + 27 + segments > file.size()) return;
    std::size_t size = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) size += page[27 + i];
    if (at + size > file.size()) return;
    const std::uint32_t crc = hibarune::OggCrc(page, size);
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    at += size;
  }
}

// A file in memory that the repair reads, writes and cuts as it would one on the disk.
int FileWith(const std::vector<std::uint8_t>& bytes) {
  const int fd = memfd_create("take", MFD_CLOEXEC);
  if (fd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      std::perror("pwrite");
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

void CheckScan(const TOggScan& scan) {
  if (scan.verdict != TVerdict::Whole && scan.verdict != TVerdict::Repairable) {
    if (scan.why.empty()) Broken("a refusal without a reason", scan);
    return;
  }
  if (scan.lastPageOffset < 0 || scan.lastPageOffset >= scan.finishedSize || scan.finishedSize > scan.fileSize ||
      scan.cutBytes != scan.fileSize - scan.finishedSize)
    Broken("sizes that do not fit the file", scan);
  if (scan.verdict == TVerdict::Whole && scan.cutBytes != 0) Broken("a whole file with bytes to cut", scan);
}

// Damage expected nowhere: every page must be whole and right.
constexpr std::int64_t Strict = std::numeric_limits<std::int64_t>::max();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const bool fixChecksums = (data[0] & 1) != 0;
  const std::uint32_t damageChoice = Le32(data + 1);
  std::vector<std::uint8_t> file(data + 5, data + size);
  if (fixChecksums) FixChecksums(file);
  const auto damageFrom = static_cast<std::int64_t>(damageChoice % (file.size() + 1));

  const int fd = FileWith(file);
  const TOggScan scan = hibarune::ScanOggStream(fd, damageFrom);
  CheckScan(scan);
  if (scan.fileSize != static_cast<std::int64_t>(file.size())) Broken("the wrong file size", scan);
  if (scan.verdict == TVerdict::Repairable) {
    if (const std::string failed = hibarune::FinishOggStream(fd, scan); !failed.empty())
      Broken(("finishing failed: " + failed).c_str(), scan);
    const TOggScan after = hibarune::ScanOggStream(fd, Strict);
    CheckScan(after);
    if (after.verdict != TVerdict::Whole) Broken("a finished file that is not whole", after);
    if (after.fileSize != scan.finishedSize || after.granule != scan.granule || after.rate != scan.rate ||
        after.audio != scan.audio)
      Broken("a finished file other than the scan promised", after);
  }
  close(fd);

  // The full disk: the writer's file is ended in place, whatever it holds.
  const int ended = FileWith(file);
  if (hibarune::EndStreamOnDisk(ended).empty()) {
    const TOggScan after = hibarune::ScanOggStream(ended, Strict);
    CheckScan(after);
    if (after.verdict != TVerdict::Whole) Broken("a stream said to be ended that is not whole", after);
    if (after.fileSize > static_cast<std::int64_t>(file.size())) Broken("ending the stream grew the file", after);
  }
  close(ended);
  return 0;
}
