// SPDX-License-Identifier: GPL-3.0-or-later
// The encoder on Windows, through the codec DLLs that scripts/windows builds from Debian's sources:
// a known tone encoded into a file stream comes back from libvorbisfile as it went in, and without the
// DLLs the encoder says which files it needs by their Windows names.
#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "codec/OggVorbisEncodeFunctions.h"
#include "encoder/OggVorbisEncoder.h"
#include "platform/Exception.h"
#include "platform/Fpu.h"
#include "platform/Stream.h"
#include "tests/platform/win32/Win32TestFolder.h"

namespace hibarune {
namespace {

class Win32Encode : public TWin32TestFolder {
 protected:
  void TearDown() override {
    FinalizeCodecModule();
    TWin32TestFolder::TearDown();
  }
};

TEST_F(Win32Encode, AToneComesBackFromTheFileAsItWentIn) {
  LoadDefaultFpuControl();
  InitializeCodecModule();
  ASSERT_NE(VorbisFunctions, nullptr) << CodecLoadFailure();
  constexpr int Rate = 44100;
  constexpr int Frames = Rate;  // one second
  constexpr double Tone = 1000.0;
  std::vector<std::int16_t> samples(2 * Frames);
  for (int i = 0; i < Frames; ++i) {
    const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * Tone * i / Rate));
    samples[2 * i] = samples[2 * i + 1] = v;
  }
  const std::string name = Path("tone.ogg");
  {
    TFileStream out(name, TFileStream::TCreation::ReplaceOnCommit);
    TOggVorbisEncoder encoder;
    encoder.BeginEncode(2, Rate, 16, 0.4f);
    encoder.WriteHeader(out);
    encoder.AddData(samples.data(), static_cast<std::uint32_t>(samples.size() * sizeof samples[0]));
    encoder.EndEncode();
    encoder.WritePages(out);
    out.Close();
    out.Commit();
  }
  EXPECT_EQ(GetX87ControlWord() & X87ControlBits, DefaultFpuControl);

  OggVorbis_File file;
  ASSERT_EQ(ov_fopen(name.c_str(), &file), 0);
  EXPECT_EQ(ov_pcm_total(&file, -1), Frames);
  std::vector<float> left;
  for (;;) {
    float** pcm = nullptr;
    int section = 0;
    const long n = ov_read_float(&file, &pcm, 4096, &section);
    if (n <= 0) break;
    left.insert(left.end(), pcm[0], pcm[0] + n);
  }
  ov_clear(&file);
  ASSERT_EQ(left.size(), static_cast<std::size_t>(Frames));
  // Rising zero crossings of the middle half second: 500 of a 1000 Hz tone.
  int crossings = 0;
  for (int i = Frames / 4 + 1; i < 3 * Frames / 4; ++i) crossings += left[i - 1] < 0 && left[i] >= 0;
  EXPECT_NEAR(crossings, 500, 1);
  double sum = 0;
  for (int i = Frames / 4; i < 3 * Frames / 4; ++i) sum += left[i] * left[i];
  const double rms = std::sqrt(sum / (Frames / 2));
  EXPECT_NEAR(20 * std::log10(rms / (12000.0 / 32768 / std::sqrt(2.0))), 0.0, 0.5);
}

TEST_F(Win32Encode, WithoutTheDllsTheEncoderNamesTheWindowsFiles) {
  InitializeCodecModule(Folder());
  ASSERT_EQ(VorbisFunctions, nullptr);
  try {
    TOggVorbisEncoder encoder;
    ADD_FAILURE() << "an encoder without its DLLs";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "処理に必要な DLL（ogg.dll, vorbis.dll, vorbisenc.dll）が見つかりません。");
  }
}

}  // namespace
}  // namespace hibarune
