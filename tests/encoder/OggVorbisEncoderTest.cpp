// SPDX-License-Identifier: GPL-3.0-or-later
#include "encoder/OggVorbisEncoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/Exception.h"
#include "platform/TickCount.h"
#include "tests/encoder/EncoderTestSupport.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

const auto* const codecEnvironment = testing::AddGlobalTestEnvironment(new CodecEnvironment);

using Bytes = std::vector<std::uint8_t>;

// One whole encoding into memory, fed by `feed`, in the window's calling order.
Bytes Encode(const std::function<void(TOggVorbisEncoder&)>& feed, int bits = 16, float quality = 0.5f) {
  TOggVorbisEncoder encoder;
  TMemoryStream out;
  encoder.BeginEncode(2, 44100, bits, quality);
  encoder.WriteHeader(out);
  feed(encoder);
  encoder.EndEncode();
  encoder.WritePages(out);
  return out.Bytes();
}

void AddWhole(TOggVorbisEncoder& encoder, const Bytes& block) {
  encoder.AddData(block.data(), static_cast<std::uint32_t>(block.size()));
}

TEST(Encoder, RefusesToExistWithoutTheCodecLibraries) {
  FinalizeCodecModule();
  try {
    TOggVorbisEncoder encoder;
    ADD_FAILURE() << "created";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "処理に必要な DLL（libogg.so.0, libvorbis.so.0, libvorbisenc.so.2）が見つかりません。");
  }
  InitializeCodecModule();
  ASSERT_NE(VorbisFunctions, nullptr);
}

TEST(Encoder, IdleOpenAndClosedStates) {
  TOggVorbisEncoder encoder;
  TMemoryStream out;
  const Bytes sound = SinePcm(16, 2, 4410);

  // Idle: nothing to write, pushes and ends do nothing.
  EXPECT_FALSE(encoder.Encoding());
  encoder.WriteHeader(out);
  AddWhole(encoder, sound);
  encoder.EndEncode();
  encoder.WritePages(out);
  EXPECT_TRUE(out.Bytes().empty());

  encoder.BeginEncode(2, 44100, 16, 0.5f);
  EXPECT_TRUE(encoder.Encoding());
  encoder.WriteHeader(out);
  const Bytes header = out.Bytes();
  const auto headerPages = WalkOggPages(header);
  ASSERT_EQ(headerPages.error, "");
  ASSERT_GE(headerPages.pages.size(), 2u);  // the identification header has a page of its own
  EXPECT_TRUE(headerPages.pages.front().bos);
  EXPECT_FALSE(headerPages.pages.back().eos);

  // A second header write gives the same bytes again.
  TMemoryStream twice;
  encoder.WriteHeader(twice);
  encoder.WriteHeader(twice);
  Bytes expectedTwice = header;
  expectedTwice.insert(expectedTwice.end(), header.begin(), header.end());
  EXPECT_EQ(twice.Bytes(), expectedTwice);

  // Opening again fails and leaves the open encoding as it was.
  try {
    encoder.BeginEncode(2, 44100, 16, 0.5f);
    ADD_FAILURE() << "opened twice";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "エンコード中に再度エンコードを開始しようとした");
  }
  EXPECT_TRUE(encoder.Encoding());
  TMemoryStream again;
  encoder.WriteHeader(again);
  EXPECT_EQ(again.Bytes(), header);

  AddWhole(encoder, sound);
  encoder.EndEncode();
  EXPECT_FALSE(encoder.Encoding());
  TMemoryStream afterEnd;
  encoder.WriteHeader(afterEnd);
  EXPECT_TRUE(afterEnd.Bytes().empty());
  encoder.WritePages(out);
  EXPECT_EQ(CheckOggStream(out.Bytes()), "");
  EXPECT_EQ(DecodeVorbis(out.Bytes()).Frames(), 4410u);

  // Everything was written: another call writes nothing.
  const auto size = out.Bytes().size();
  encoder.WritePages(out);
  EXPECT_EQ(out.Bytes().size(), size);
}

struct TRefusedCase {
  const char* name;
  std::int32_t channels, rate, bits;
  float quality;
  const char* message;
};

class RefusedBegin : public testing::TestWithParam<TRefusedCase> {};

TEST_P(RefusedBegin, LeavesTheEncoderIdleAndALaterBeginWorks) {
  const TRefusedCase& c = GetParam();
  TOggVorbisEncoder encoder;
  try {
    encoder.BeginEncode(c.channels, c.rate, c.bits, c.quality);
    ADD_FAILURE() << "opened";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_FALSE(encoder.Encoding());
  TMemoryStream out;
  encoder.WriteHeader(out);
  EXPECT_TRUE(out.Bytes().empty());

  encoder.BeginEncode(2, 44100, 16, 0.5f);
  encoder.WriteHeader(out);
  const Bytes sound = SinePcm(16, 2, 8000);
  AddWhole(encoder, sound);
  encoder.EndEncode();
  encoder.WritePages(out);
  EXPECT_EQ(CheckOggStream(out.Bytes()), "");
  EXPECT_EQ(DecodeVorbis(out.Bytes()).Frames(), 8000u);
}

const char* const WidthMessage = "サンプルのビット数は 8, 16, 32 のいずれかでなければなりません。";
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBegin,
    testing::Values(TRefusedCase{"rate_without_a_mode", 2, 1000000, 16, 0.5f, "VBRモードでの初期化失敗"},
                    TRefusedCase{"rate_zero", 2, 0, 16, 0.5f, "VBRモードでの初期化失敗"},
                    TRefusedCase{"no_channels", 0, 44100, 16, 0.5f, "VBRモードでの初期化失敗"},
                    TRefusedCase{"quality_below_the_lowest_mode", 2, 44100, 16, -0.2f, "VBRモードでの初期化失敗"},
                    TRefusedCase{"width_24", 2, 44100, 24, 0.5f, WidthMessage},
                    TRefusedCase{"width_0", 2, 44100, 0, 0.5f, WidthMessage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Encoder, SecondEncodingHasOnlyItsOwnHeaderAndAFreshSerial) {
  TOggVorbisEncoder encoder;
  Bytes files[2];
  std::uint32_t ticksBefore[2], ticksAfter[2];
  for (int i = 0; i < 2; ++i) {
    TMemoryStream out;
    // Serial numbers are tick counts: a pause makes the two differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ticksBefore[i] = GetTickCount();
    encoder.BeginEncode(2, 44100, 16, 0.5f);
    ticksAfter[i] = GetTickCount();
    encoder.WriteHeader(out);
    const Bytes sound = SinePcm(16, 2, 22050 * (i + 1));
    AddWhole(encoder, sound);
    encoder.EndEncode();
    encoder.WritePages(out);
    files[i] = out.Bytes();
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CheckOggStream(files[i]), "");
    EXPECT_EQ(DecodeVorbis(files[i]).Frames(), 22050u * (i + 1));
    const auto serial = WalkOggPages(files[i]).pages.at(0).serial;
    EXPECT_GE(serial, ticksBefore[i]);
    EXPECT_LE(serial, ticksAfter[i]);
  }
  EXPECT_NE(WalkOggPages(files[0]).pages[0].serial, WalkOggPages(files[1]).pages[0].serial);
}

TEST(Encoder, EndingWithoutSoundGivesAnEmptyButCompleteStream) {
  const Bytes file = Encode([](TOggVorbisEncoder&) {});
  EXPECT_EQ(CheckOggStream(file), "");
  const auto decoded = DecodeVorbis(file);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.Frames(), 0u);
}

TEST(Encoder, EmptyPushesNeitherAddNorEndAnything) {
  const Bytes first = SinePcm(16, 2, 44100);
  const Bytes later = SinePcm(16, 2, 44100, 44100);
  const Bytes file = Encode([&](TOggVorbisEncoder& e) {
    AddWhole(e, first);
    e.AddDataPair(nullptr, 0, nullptr, 0);
    e.AddData(nullptr, 0);
    AddWhole(e, later);
  });
  EXPECT_EQ(CheckOggStream(file, 88200), "");
  const auto decoded = DecodeVorbis(file);
  const auto reference = DecodeVorbis(Encode([&](TOggVorbisEncoder& e) {
    AddWhole(e, first);
    AddWhole(e, later);
  }));
  EXPECT_EQ(decoded.Frames(), 88200u);
  EXPECT_EQ(decoded.samples, reference.samples);
}

// The page closed after each block once carried the first audio packet alone, whose granule position
// is 0, whenever the first block was just long enough for that packet and no more: players report such
// a page as a broken stream. Blocks are given in frames; the sound goes on in segments of 17640 frames
// after them, as the capture object delivers it.
struct TFirstBlocksCase {
  const char* name;
  float quality;
  std::vector<std::uint32_t> frames;
  friend void PrintTo(const TFirstBlocksCase& c, std::ostream* os) { *os << c.name; }
};

class FirstBlocks : public testing::TestWithParam<TFirstBlocksCase> {};

TEST_P(FirstBlocks, GiveGranulePositionsThatPlayersAccept) {
  const TFirstBlocksCase& c = GetParam();
  std::vector<std::uint32_t> frames = c.frames;
  frames.insert(frames.end(), {17640, 17640, 9000});
  std::uint64_t total = 0;
  const Bytes file = Encode(
      [&](TOggVorbisEncoder& e) {
        for (std::uint32_t n : frames) {
          AddWhole(e, SinePcm(16, 2, n, total));
          total += n;
        }
      },
      16, c.quality);
  EXPECT_EQ(CheckOggStream(file, total), "");
  const std::string path = (std::filesystem::path(testing::TempDir()) /
                            ("hibarune_first_" + std::string(c.name) + "_" + std::to_string(getpid()) + ".ogg"))
                               .string();
  {
    TFileStream out(path);
    out.Write(file.data(), file.size());
  }
  EXPECT_EQ(OgginfoComplaints(path), "");
  std::filesystem::remove(path);
}

std::vector<std::uint32_t> Repeated(std::uint32_t frames, int count) {
  return std::vector<std::uint32_t>(static_cast<std::size_t>(count), frames);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, FirstBlocks,
    testing::Values(TFirstBlocksCase{"q05_2050", 0.5f, {2050}}, TFirstBlocksCase{"q05_2300", 0.5f, {2300}},
                    TFirstBlocksCase{"q05_2600", 0.5f, {2600}}, TFirstBlocksCase{"q05_1", 0.5f, {1}},
                    TFirstBlocksCase{"q05_1024", 0.5f, {1024}}, TFirstBlocksCase{"q05_segment", 0.5f, {17640}},
                    TFirstBlocksCase{"qlow_4100", -0.1f, {4100}}, TFirstBlocksCase{"qlow_4700", -0.1f, {4700}},
                    TFirstBlocksCase{"qlow_5225", -0.1f, {5225}}, TFirstBlocksCase{"qlow_1", -0.1f, {1}},
                    TFirstBlocksCase{"qhigh_2300", 1.0f, {2300}}, TFirstBlocksCase{"qhigh_5000", 1.0f, {5000}},
                    TFirstBlocksCase{"tiny_run_q05", 0.5f, Repeated(7, 600)},
                    TFirstBlocksCase{"tiny_run_qlow", -0.1f, Repeated(33, 300)},
                    TFirstBlocksCase{"tiny_run_qhigh", 1.0f, Repeated(64, 100)}),
    [](const auto& info) { return std::string(info.param.name); });
TEST(Encoder, PairsJoinTheirRegionsIntoOneBlock) {
  // Blocks cut into two pieces in every way the capture ring can cut them, against the same blocks
  // pushed whole: the decoded sound must be identical, sample for sample.
  std::vector<Bytes> blocks;
  for (int i = 0; i < 6; ++i) blocks.push_back(SinePcm(16, 2, 7000, 7000 * static_cast<std::size_t>(i)));
  const Bytes whole = Encode([&](TOggVorbisEncoder& e) {
    for (const auto& b : blocks) AddWhole(e, b);
  });
  const std::size_t cuts[] = {0, 7000 * 4, 4, 7000 * 2, 13, 7000 * 4 - 1};  // at either end, mid-frame too
  const Bytes pairs = Encode([&](TOggVorbisEncoder& e) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Bytes& b = blocks[i];
      const auto cut = static_cast<std::uint32_t>(cuts[i]);
      e.AddDataPair(cut ? b.data() : nullptr, cut, cut < b.size() ? b.data() + cut : nullptr,
                    static_cast<std::uint32_t>(b.size()) - cut);
    }
  });
  const auto a = DecodeVorbis(whole), b = DecodeVorbis(pairs);
  EXPECT_EQ(a.Frames(), 42000u);
  EXPECT_EQ(a.samples, b.samples);
}

TEST(Encoder, ATrailingPartialFrameIsDropped) {
  const Bytes file = Encode([&](TOggVorbisEncoder& e) {
    for (std::size_t extra = 1; extra <= 3; ++extra) {
      Bytes b = SinePcm(16, 2, 1000);
      b.resize(b.size() + extra, 0x7F);
      AddWhole(e, b);
    }
  });
  EXPECT_EQ(CheckOggStream(file), "");
  EXPECT_EQ(DecodeVorbis(file).Frames(), 3000u);
}

class SampleWidths : public testing::TestWithParam<int> {};

TEST_P(SampleWidths, EncodesEachChannelFaithfully) {
  // Left 440 Hz, right 880 Hz, at half scale. A wrong scale, a swapped channel or a misread width gives
  // an SNR near or below 0 dB; a pure tone at quality 0.5 comes back far above 20 dB.
  const int bits = GetParam();
  const Bytes pcm = SinePcm(bits, 2, 88200);
  const Bytes file = Encode([&](TOggVorbisEncoder& e) { AddWhole(e, pcm); }, bits);
  ASSERT_EQ(CheckOggStream(file), "");
  const auto decoded = DecodeVorbis(file);
  ASSERT_EQ(decoded.Frames(), 88200u);
  const auto reference = PcmToFloat(pcm, bits);
  for (int c = 0; c < 2; ++c) EXPECT_GT(SnrDb(reference, decoded.samples, 2, c), 20.0) << "channel " << c;
}

INSTANTIATE_TEST_SUITE_P(Bits, SampleWidths, testing::Values(8, 16, 32));

TEST(Encoder, DestroyingItWithAnEncodingOpenEndsTheEncoding) {
  const Bytes sound = SinePcm(16, 2, 44100);
  for (int pushes : {0, 1, 5}) {
    TOggVorbisEncoder encoder;
    encoder.BeginEncode(2, 44100, 16, 0.5f);
    for (int i = 0; i < pushes; ++i) AddWhole(encoder, sound);
  }
  // The codec records were released (the sanitizer build finds leaks), and a new encoder works.
  EXPECT_EQ(CheckOggStream(Encode([&](TOggVorbisEncoder& e) { AddWhole(e, sound); })), "");
}

// A file that refuses writes for a while (a file-size limit standing in for a full disk) and then takes
// them again: every failed page is written by a later call, so the finished file has no gap.
TEST(Encoder, FailedWritesKeepTheirPageForTheNextCall) {
  const std::string path =
      (std::filesystem::path(testing::TempDir()) / ("hibarune_failing_" + std::to_string(getpid()) + ".ogg")).string();
  std::vector<Bytes> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(SinePcm(16, 2, 17640, 17640 * static_cast<std::size_t>(i)));
  {
    TFileStream file(path);
    TOggVorbisEncoder encoder;
    encoder.BeginEncode(2, 44100, 16, 0.5f);
    {
      TFileSizeLimit limit(100);  // less than the header
      try {
        encoder.WriteHeader(file);
        ADD_FAILURE() << "header written";
      } catch (const EWriteError& e) {
        EXPECT_STREQ(e.what(), "ストリームへの書き込みエラー");
      }
      EXPECT_EQ(file.Size(), 0);
    }
    encoder.WriteHeader(file);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      AddWhole(encoder, blocks[i]);
      // Every other tick, the disk has room for only part of what is queued.
      if (i % 2 == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        TFileSizeLimit limit(static_cast<rlim_t>(file.Size()) + 3000);
        try {
          encoder.WritePages(file);
        } catch (const EWriteError& e) {
          EXPECT_STREQ(e.what(), "ストリームへの書き込みエラー");
        }
        // Whatever got through is whole pages.
        EXPECT_EQ(WalkOggPages(ReadFileBytes(path)).error, "");
      } else {
        encoder.WritePages(file);
      }
    }
    encoder.EndEncode();
    {
      TFileSizeLimit limit(static_cast<rlim_t>(file.Size()));  // not one byte more
      EXPECT_THROW(encoder.WritePages(file), EWriteError);
      EXPECT_THROW(encoder.WritePages(file), EWriteError);
    }
    encoder.WritePages(file);
  }
  const Bytes written = ReadFileBytes(path);
  EXPECT_EQ(CheckOggStream(written), "");
  const auto decoded = DecodeVorbis(written);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.Frames(), 176400u);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace hibarune::test
