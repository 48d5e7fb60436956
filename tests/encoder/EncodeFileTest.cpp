// SPDX-License-Identifier: GPL-3.0-or-later
// The encode_file tool, run as a user would run it, on a music-like signal: its output must satisfy
// ogginfo, be one gapless logical stream, decode to the input's length and sound like the input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "tests/encoder/EncoderTestSupport.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WavFile.h"

namespace hibarune::test {
namespace {

namespace fs = std::filesystem;

struct TCommandResult {
  int status;
  std::string output;
};

TCommandResult RunCommand(const std::string& command) {
  TCommandResult result{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), n);
  result.status = pclose(pipe);
  return result;
}

class EncodeFile : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::path(testing::TempDir()) / ("hibarune_encode_file_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // 20.3 s: the last 400 ms block is a short one.
    pcm_ = SynthesizeMusic(20.3);
    WriteWav16Stereo44100((dir_ / "in.wav").string(), pcm_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::vector<std::uint8_t> EncodeAt(const std::string& quality) {
    const fs::path out = dir_ / ("out" + quality + ".ogg");
    const auto run = RunCommand(std::string(HIBARUNE_ENCODE_FILE) + " " + (dir_ / "in.wav").string() + " " +
                                out.string() + " " + quality);
    EXPECT_EQ(run.status, 0) << run.output;
    const auto info = RunCommand("ogginfo " + out.string());
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("Warning"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("ERROR"), std::string::npos) << info.output;
    return ReadFileBytes(out.string());
  }

  static inline fs::path dir_;
  static inline std::vector<std::uint8_t> pcm_;
};

TEST_F(EncodeFile, OutputIsACompleteStreamThatSoundsLikeTheInput) {
  const auto file = EncodeAt("0.5");
  EXPECT_EQ(CheckOggStream(file), "");
  const auto decoded = DecodeVorbis(file);
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.channels, 2);
  EXPECT_EQ(decoded.rate, 44100);
  EXPECT_EQ(decoded.Frames(), pcm_.size() / 4);
  // Vorbis keeps the waveform of tonal music closely but replaces noise with noise of the same colour,
  // so a waveform SNR stays modest even when the sound is transparent. 12 dB is far above what a
  // shifted, scaled, swapped or reordered output gives (0 dB or less) and well below what this signal
  // reaches at 0.5.
  const auto reference = PcmToFloat(pcm_, 16);
  for (int c = 0; c < 2; ++c) {
    const double snr = SnrDb(reference, decoded.samples, 2, c);
    RecordProperty("snr_channel_" + std::to_string(c), std::to_string(snr));
    EXPECT_GT(snr, 12.0) << "channel " << c;
  }
}

TEST_F(EncodeFile, HigherQualityGivesALargerFile) {
  std::size_t previous = 0;
  for (const char* quality : {"-0.1", "0.5", "1.0"}) {
    const auto file = EncodeAt(quality);
    EXPECT_EQ(CheckOggStream(file), "") << quality;
    EXPECT_EQ(DecodeVorbis(file).Frames(), pcm_.size() / 4) << quality;
    EXPECT_GT(file.size(), previous) << quality;
    previous = file.size();
  }
}

}  // namespace
}  // namespace hibarune::test
