// SPDX-License-Identifier: GPL-3.0-or-later
// Finishing a cut-off Ogg Vorbis file, on small files cut from streams that libogg paged: through the
// encoder (real Vorbis sound, decoded afterwards) and straight through libogg (packets that span
// pages, which a short recording seldom shows). Every finished file must pass the page walk, ogginfo
// without a word, and decode to exactly the length its last page states.
#include <fcntl.h>
#include <ogg/ogg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "take/OggRepair.h"
#include "tests/encoder/EncoderTestSupport.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

// The cut-off files come from the encoder, which needs the codec libraries loaded.
const auto* const codecEnvironment = testing::AddGlobalTestEnvironment(new CodecEnvironment);

namespace fs = std::filesystem;
using TBytes = std::vector<std::uint8_t>;
using TVerdict = TOggScan::TVerdict;

// Seconds of stereo sine (or noise, whose packets are long) through the encoder, as the window writes
// a take: header, then the pages.
TBytes EncodedTake(double seconds, bool noise = false) {
  TOggVorbisEncoder encoder;
  TMemoryStream out;
  encoder.BeginEncode(2, 44100, 16, 0.5f);
  encoder.WriteHeader(out);
  const auto frames = static_cast<std::size_t>(seconds * 44100);
  for (std::size_t at = 0; at < frames; at += 17640) {
    TBytes pcm = SinePcm(16, 2, std::min<std::size_t>(17640, frames - at), at);
    if (noise) {
      std::mt19937 random(static_cast<unsigned>(at));
      for (auto& b : pcm) b = static_cast<std::uint8_t>(random() >> 8);
    }
    encoder.AddData(pcm.data(), static_cast<std::uint32_t>(pcm.size()));
  }
  encoder.EndEncode();
  encoder.WritePages(out);
  return out.Bytes();
}

// A stream paged by libogg from made-up packets: Vorbis-like headers (only the identification header's
// fields that a scan reads are real), then two audio-like packets.
TBytes LiboggStream() {
  ogg_stream_state stream;
  ogg_stream_init(&stream, 0x1234);
  TBytes out;
  auto put = [&](TBytes body, std::int64_t granule, bool bos) {
    ogg_packet packet{};
    packet.packet = body.data();
    packet.bytes = static_cast<long>(body.size());
    packet.b_o_s = bos;
    packet.granulepos = granule;
    ogg_stream_packetin(&stream, &packet);
  };
  TBytes id(30, 0);
  id[0] = 1;
  std::memcpy(&id[1], "vorbis", 6);
  id[11] = 2;
  const std::uint32_t rate = 44100;
  std::memcpy(&id[12], &rate, 4);
  put(id, 0, true);
  put(TBytes(40, 3), 0, false);
  put(TBytes(300, 5), 0, false);
  ogg_page page;
  auto drain = [&](int (*take)(ogg_stream_state*, ogg_page*)) {
    while (take(&stream, &page)) {
      out.insert(out.end(), page.header, page.header + page.header_len);
      out.insert(out.end(), page.body, page.body + page.body_len);
    }
  };
  drain(ogg_stream_flush);
  put(TBytes(100, 7), 44100, false);
  put(TBytes(300, 9), 88200, false);
  drain(ogg_stream_flush);
  ogg_stream_clear(&stream);
  return out;
}

TOggWalk Walk(const TBytes& bytes) { return WalkOggPages(bytes); }

// The same stream with one packet split over pages, as libogg does with packets too long for one page
// (a short recording never has one): the first audio packet that spans at least `segments` + 1
// lacing values, after the page where it begins, gets its first lacing value on the page before it
// and, when `segments` is 2, its second on a page of its own that ends no packet (granule position
// -1). Everything else stays; the new pages' checksums are libogg's.
TBytes WithSplitPacket(const TBytes& in, int segments) {
  const TOggWalk walk = Walk(in);
  struct TNewPage {
    std::vector<std::uint8_t> lacing;
    TBytes body;
    std::int64_t granule;
    bool continued;
  };
  std::vector<TNewPage> pages;
  bool split = false;
  for (std::size_t i = 0; i < walk.pages.size(); ++i) {
    const std::uint8_t* p = in.data() + walk.pages[i].offset;
    const std::size_t n = p[26];
    TNewPage page{std::vector<std::uint8_t>(p + 27, p + 27 + n), TBytes(p + 27 + n, p + walk.pages[i].length),
                  walk.pages[i].granule, walk.pages[i].continued};
    std::size_t first = 0;  // lacing values of the page's first packet
    while (first < n && page.lacing[first] == 255) ++first;
    if (!split && i > 3 && !page.continued && first >= static_cast<std::size_t>(segments) && first < n) {
      split = true;
      // Moved to the page before: its own last packet ends before it, so its granule stays.
      pages.back().lacing.push_back(255);
      pages.back().body.insert(pages.back().body.end(), page.body.begin(), page.body.begin() + 255);
      page.lacing.erase(page.lacing.begin());
      page.body.erase(page.body.begin(), page.body.begin() + 255);
      if (segments == 2) {
        pages.push_back({{255}, TBytes(page.body.begin(), page.body.begin() + 255), -1, true});
        page.lacing.erase(page.lacing.begin());
        page.body.erase(page.body.begin(), page.body.begin() + 255);
      }
      page.continued = true;
    }
    pages.push_back(std::move(page));
  }
  TBytes out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    TBytes header(27 + pages[i].lacing.size(), 0);
    std::memcpy(header.data(), in.data(), 27);  // capture pattern, version, serial of the first page
    header[5] = static_cast<std::uint8_t>((pages[i].continued ? 1 : 0) | (i == 0 ? 2 : 0) |
                                          (i + 1 == pages.size() && Walk(in).pages.back().eos ? 4 : 0));
    for (int b = 0; b < 8; ++b)
      header[6 + b] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(pages[i].granule) >> (8 * b));
    for (int b = 0; b < 4; ++b) header[18 + b] = static_cast<std::uint8_t>(i >> (8 * b));
    header[26] = static_cast<std::uint8_t>(pages[i].lacing.size());
    std::memcpy(header.data() + 27, pages[i].lacing.data(), pages[i].lacing.size());
    ogg_page page{header.data(), static_cast<long>(header.size()), pages[i].body.data(),
                  static_cast<long>(pages[i].body.size())};
    ogg_page_checksum_set(&page);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), pages[i].body.begin(), pages[i].body.end());
  }
  return out;
}

// The first `n` pages of a stream.
TBytes FirstPages(const TBytes& bytes, std::size_t n) {
  const TOggWalk walk = Walk(bytes);
  const TOggPageInfo& last = walk.pages.at(n - 1);
  return TBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(last.offset + last.length));
}

class TFile {
 public:
  explicit TFile(const TBytes& bytes) {
    path_ = fs::path(testing::TempDir()) / ("hibarune_ogg_repair_" + std::to_string(getpid()) + ".ogg");
    {
      std::FILE* f = std::fopen(path_.c_str(), "wb");
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~TFile() {
    close(fd_);
    fs::remove(path_);
  }
  int Fd() const { return fd_; }
  const fs::path& Path() const { return path_; }
  TBytes Bytes() const { return ReadFileBytes(path_); }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST(OggCrc, MatchesLiboggOnEveryPageAndOnRandomPages) {
  const TBytes take = EncodedTake(3.0);
  const TOggWalk walk = Walk(take);
  ASSERT_EQ(walk.error, "");
  ASSERT_GT(walk.pages.size(), 5u);
  for (const TOggPageInfo& page : walk.pages) {
    std::uint32_t stored;
    std::memcpy(&stored, take.data() + page.offset + 22, 4);
    EXPECT_EQ(OggCrc(take.data() + page.offset, page.length), stored) << "page at " << page.offset;
  }
  // Pages of random content, checksummed by libogg itself.
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    TBytes header(27 + 1), body(random() % 5000);
    for (auto& b : header) b = static_cast<std::uint8_t>(random());
    for (auto& b : body) b = static_cast<std::uint8_t>(random());
    ogg_page page{header.data(), static_cast<long>(header.size()), body.data(), static_cast<long>(body.size())};
    ogg_page_checksum_set(&page);
    TBytes whole = header;
    whole.insert(whole.end(), body.begin(), body.end());
    std::uint32_t stored;
    std::memcpy(&stored, header.data() + 22, 4);
    EXPECT_EQ(OggCrc(whole.data(), whole.size()), stored) << "round " << round;
  }
}

struct TRepairCase {
  std::string name;
  std::function<TBytes()> make;
  // From where damage is expected; -1: the file's size (a kill: only the end can be torn).
  std::function<std::int64_t(const TBytes&)> damageFrom;
  TVerdict verdict;
  // Repairable: the pages the finished file must hold, from the start of the input.
  std::function<std::size_t(const TBytes&)> pagesKept;
  bool partialLastPage = false;  // the finished last page lost the segments of an unfinished packet
};

std::int64_t AtEnd(const TBytes& b) { return static_cast<std::int64_t>(b.size()); }

// A kill during a write: what the file held before it, its complete pages, is sure.
std::int64_t LastWriteBegan(const TBytes& b) {
  const TOggWalk walk = Walk(b);
  return static_cast<std::int64_t>(walk.pages.back().offset + walk.pages.back().length);
}

const TBytes& Take() {
  static const TBytes take = EncodedTake(2.5);
  return take;
}

const TBytes& NoisyTake() {
  static const TBytes take = EncodedTake(1.0, true);
  return take;
}

std::size_t TakePages() { return Walk(Take()).pages.size(); }

// The pages that hold the three headers (granule position 0).
std::size_t HeaderPages() {
  std::size_t n = 0;
  while (Walk(Take()).pages[n].granule == 0) ++n;
  return n;
}

class OggRepair : public testing::TestWithParam<TRepairCase> {};

TEST_P(OggRepair, FinishesWhatACrashLeavesAndLeavesEverythingElse) {
  const TRepairCase& c = GetParam();
  const TBytes input = c.make();
  TFile file(input);
  const std::int64_t damageFrom = c.damageFrom ? c.damageFrom(input) : AtEnd(input);
  const TOggScan scan = ScanOggStream(file.Fd(), damageFrom);
  ASSERT_EQ(scan.verdict, c.verdict) << scan.why;
  if (c.verdict != TVerdict::Repairable) {
    EXPECT_FALSE(scan.why.empty() && c.verdict != TVerdict::Whole);
    EXPECT_EQ(file.Bytes(), input) << "a file that is not repaired is not touched either";
    return;
  }
  ASSERT_EQ(FinishOggStream(file.Fd(), scan), "");
  const TBytes output = file.Bytes();
  EXPECT_EQ(static_cast<std::int64_t>(output.size()), scan.finishedSize);
  EXPECT_EQ(CheckOggStream(output), "");
  // The made-up headers of the streams paged straight through libogg are no real Vorbis headers.
  const bool realVorbis = Walk(input).pages[0].serial != 0x1234;
  if (realVorbis) {
    EXPECT_EQ(OgginfoComplaints(file.Path()), "");
  }
  const TOggWalk after = Walk(output);
  const std::size_t kept = c.pagesKept(input);
  ASSERT_EQ(after.pages.size(), kept);
  // Every page before the last is kept byte for byte; the last keeps its packets and granule.
  EXPECT_TRUE(
      std::equal(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(scan.lastPageOffset), input.begin()));
  EXPECT_EQ(after.pages.back().granule, scan.granule);
  EXPECT_TRUE(after.pages.back().eos);
  EXPECT_EQ(after.pages.back().length < Walk(FirstPages(input, kept)).pages.back().length, c.partialLastPage);
  // A stream of real sound decodes to exactly the length its last page states.
  if (realVorbis) {
    const TDecodedVorbis decoded = DecodeVorbis(output);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(static_cast<std::int64_t>(decoded.Frames()), scan.granule);
  }
  // Finished once, whole after.
  EXPECT_EQ(ScanOggStream(file.Fd(), AtEnd(output)).verdict, TVerdict::Whole);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OggRepair,
    testing::Values(
        TRepairCase{"whole", [] { return Take(); }, nullptr, TVerdict::Whole, nullptr},
        TRepairCase{"killed_without_its_end_page", [] { return FirstPages(Take(), TakePages() - 1); }, nullptr,
                    TVerdict::Repairable, [](const TBytes&) { return TakePages() - 1; }},
        TRepairCase{"torn_last_page",
                    [] {
                      TBytes b = FirstPages(Take(), TakePages() - 2);
                      const TBytes next = FirstPages(Take(), TakePages() - 1);
                      b.insert(b.end(), next.begin() + static_cast<std::ptrdiff_t>(b.size()),
                               next.begin() + static_cast<std::ptrdiff_t>(b.size() + (next.size() - b.size()) / 2));
                      return b;
                    },
                    LastWriteBegan, TVerdict::Repairable, [](const TBytes&) { return TakePages() - 2; }},
        TRepairCase{"torn_inside_a_page_header",
                    [] {
                      TBytes b = FirstPages(Take(), 5);
                      const TBytes next = FirstPages(Take(), 6);
                      b.insert(b.end(), next.begin() + static_cast<std::ptrdiff_t>(b.size()),
                               next.begin() + static_cast<std::ptrdiff_t>(b.size() + 10));
                      return b;
                    },
                    LastWriteBegan, TVerdict::Repairable, [](const TBytes&) { return std::size_t{5}; }},
        // The header whole, its table of segments not (the page has more than one).
        TRepairCase{"torn_inside_a_segment_table",
                    [] {
                      TBytes b = FirstPages(Take(), 5);
                      const TBytes next = FirstPages(Take(), 6);
                      EXPECT_GT(next[b.size() + 26], 1);
                      b.insert(b.end(), next.begin() + static_cast<std::ptrdiff_t>(b.size()),
                               next.begin() + static_cast<std::ptrdiff_t>(b.size() + 28));
                      return b;
                    },
                    LastWriteBegan, TVerdict::Repairable, [](const TBytes&) { return std::size_t{5}; }},
        TRepairCase{"bad_checksum_in_the_middle",
                    [] {
                      TBytes b = FirstPages(Take(), TakePages() - 1);
                      const TOggPageInfo page = Walk(b).pages[5];
                      b[page.offset + page.length - 3] ^= 0x40;
                      return b;
                    },
                    nullptr, TVerdict::Damaged, nullptr},
        // After a power cut only what was forced to the disk is sure; a page past that may hold
        // anything, and the stream ends before it.
        TRepairCase{"bad_checksum_past_what_reached_the_disk",
                    [] {
                      TBytes b = FirstPages(Take(), TakePages() - 1);
                      const TOggPageInfo page = Walk(b).pages[5];
                      b[page.offset + page.length - 3] ^= 0x40;
                      return b;
                    },
                    [](const TBytes& b) { return static_cast<std::int64_t>(Walk(b).pages[4].offset); },
                    TVerdict::Repairable, [](const TBytes&) { return std::size_t{5}; }},
        // The synced size was taken while a page was being written: that page may be torn too.
        TRepairCase{"bad_checksum_in_the_page_being_synced",
                    [] {
                      TBytes b = FirstPages(Take(), TakePages() - 1);
                      const TOggPageInfo page = Walk(b).pages[5];
                      b[page.offset + page.length - 3] ^= 0x40;
                      return b;
                    },
                    // Measured on the whole take: a walk of the damaged one skips the bad page.
                    [](const TBytes&) {
                      const TOggPageInfo page = Walk(Take()).pages.at(5);
                      return static_cast<std::int64_t>(page.offset + page.length / 2);
                    },
                    TVerdict::Repairable, [](const TBytes&) { return std::size_t{5}; }},
        TRepairCase{"zeros_past_what_reached_the_disk",
                    [] {
                      TBytes b = FirstPages(Take(), 6);
                      b.resize(b.size() + 3000, 0);
                      return b;
                    },
                    [](const TBytes& b) { return static_cast<std::int64_t>(Walk(b).pages[5].offset); },
                    TVerdict::Repairable, [](const TBytes&) { return std::size_t{6}; }},
        // The last page ends with the start of a packet whose end never came: that start goes.
        TRepairCase{"continued_packet_at_the_end",
                    [] {
                      const TBytes r = WithSplitPacket(NoisyTake(), 1);
                      const TOggWalk walk = Walk(r);
                      for (std::size_t i = 3; i + 1 < walk.pages.size(); ++i)
                        if (walk.pages[i + 1].continued) return FirstPages(r, i + 1);
                      return TBytes();
                    },
                    nullptr, TVerdict::Repairable, [](const TBytes& b) { return Walk(b).pages.size(); }, true},
        // The last page holds only the middle of a packet (granule position -1): the stream ends on
        // the page before, without the start of that packet.
        TRepairCase{"page_without_a_packet_end",
                    [] {
                      const TBytes r = WithSplitPacket(NoisyTake(), 2);
                      const TOggWalk walk = Walk(r);
                      for (std::size_t i = 3; i < walk.pages.size(); ++i)
                        if (walk.pages[i].packetsEnded == 0) return FirstPages(r, i + 1);
                      return TBytes();
                    },
                    nullptr, TVerdict::Repairable, [](const TBytes& b) { return Walk(b).pages.size() - 1; }, true},
        // The same stream whole: split packets as such are no damage.
        TRepairCase{"whole_with_a_page_without_a_packet_end", [] { return WithSplitPacket(NoisyTake(), 2); }, nullptr,
                    TVerdict::Whole, nullptr},
        TRepairCase{"header_pages_only", [] { return FirstPages(Take(), HeaderPages()); }, nullptr,
                    TVerdict::Repairable, [](const TBytes&) { return HeaderPages(); }},
        // A take killed while its header was being written.
        TRepairCase{"header_cut_short", [] { return TBytes(Take().begin(), Take().begin() + 40); },
                    [](const TBytes&) { return std::int64_t{0}; }, TVerdict::NoHeaders, nullptr},
        TRepairCase{"empty", [] { return TBytes(); }, nullptr, TVerdict::NoHeaders, nullptr},
        TRepairCase{"not_ogg_at_all",
                    [] {
                      TBytes b(5000);
                      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
                      return b;
                    },
                    nullptr, TVerdict::NotOggVorbis, nullptr},
        TRepairCase{"ogg_but_not_vorbis",
                    [] {
                      TBytes s = LiboggStream();
                      const std::size_t length = Walk(s).pages.at(0).length;
                      s[28] = 'X';  // the identification packet's type byte
                      // Its checksum made right again: only the content says it is not Vorbis.
                      const std::uint32_t crc = OggCrc(s.data(), length);
                      std::memcpy(&s[22], &crc, 4);
                      return s;
                    },
                    nullptr, TVerdict::NotOggVorbis, nullptr},
        TRepairCase{"pages_of_another_stream_after_the_first",
                    [] {
                      TBytes b = FirstPages(Take(), 6);
                      const TBytes other = LiboggStream();
                      b.insert(b.end(), other.begin(), other.end());
                      return b;
                    },
                    nullptr, TVerdict::Damaged, nullptr}),
    [](const testing::TestParamInfo<TRepairCase>& info) { return info.param.name; });

// The take killed three pages before its end, between writes and during one (60 bytes of the next
// page written).
TBytes CutTake() { return FirstPages(Take(), TakePages() - 3); }

TBytes TornTake() {
  TBytes torn = CutTake();
  const std::size_t cut = torn.size();
  torn.insert(torn.end(), Take().begin() + static_cast<std::ptrdiff_t>(cut),
              Take().begin() + static_cast<std::ptrdiff_t>(cut + 60));
  return torn;
}

// A file that changes between its scan and its finishing (another program writing it) is not
// finished from what the scan found: the finishing says why and writes nothing.
TEST(FinishOggStream, OnAFileChangedSinceItsScanSaysWhyAndWritesNothing) {
  const TBytes cut = CutTake();
  const TBytes torn = TornTake();
  const struct {
    const char* name;
    void (*change)(int fd, const TOggScan& scan);
    const char* why;
  } cases[] = {
      {"cut shorter", [](int fd, const TOggScan& scan) { ASSERT_EQ(::ftruncate(fd, scan.lastPageOffset + 10), 0); },
       "the file became shorter"},
      {"its last page rewritten",
       [](int fd, const TOggScan& scan) {
         const std::uint8_t one = 1;  // segments on the page
         ASSERT_EQ(::pwrite(fd, &one, 1, scan.lastPageOffset + 26), 1);
       },
       "the last page is not what the scan found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFile file(torn);
    const TOggScan scan = ScanOggStream(file.Fd(), static_cast<std::int64_t>(cut.size()));
    ASSERT_EQ(scan.verdict, TVerdict::Repairable) << scan.why;
    c.change(file.Fd(), scan);
    const TBytes changed = file.Bytes();
    EXPECT_EQ(FinishOggStream(file.Fd(), scan), c.why);
    EXPECT_EQ(file.Bytes(), changed);
  }
}

// A take that gave up its last pages at a full disk, ended while its file is still open: the stream
// ends on the last page on the disk, and not one byte more is needed for it.
TEST(EndStreamOnDisk, EndsTheStreamOnTheLastPageOnTheDiskWithoutGrowingTheFile) {
  const TBytes whole = Take();
  const TBytes cut = CutTake();
  const TBytes torn = TornTake();
  const struct {
    const char* name;
    TBytes bytes;
  } cases[] = {
      {"ends on a whole page", cut},
      {"ends in a page cut short", torn},
      {"already ended", whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFile file(c.bytes);
    ASSERT_EQ(EndStreamOnDisk(file.Fd()), "");
    const TBytes output = file.Bytes();
    EXPECT_EQ(CheckOggStream(output), "");
    EXPECT_EQ(OgginfoComplaints(file.Path()), "");
    EXPECT_LE(output.size(), c.bytes.size());
    EXPECT_GE(output.size(), std::min(cut.size(), c.bytes.size()) - Walk(cut).pages.back().length)
        << "more than the last page on the disk went";
  }
}

// One whose headers never reached the disk has no stream to end: it is left as it is, and why is said.
TEST(EndStreamOnDisk, LeavesAFileWithoutItsHeadersAsItIs) {
  const TBytes first = FirstPages(Take(), 1);
  TFile file(first);
  EXPECT_EQ(EndStreamOnDisk(file.Fd()), "the stream's three headers are not complete");
  EXPECT_EQ(file.Bytes(), first);
}

}  // namespace
}  // namespace hibarune::test
