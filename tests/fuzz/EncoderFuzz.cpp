// SPDX-License-Identifier: GPL-3.0-or-later
// The encoder fed arbitrary blocks: a format and quality, then a series of AddDataPair calls with
// pieces of any size and content cut from the input (page writes in between), EndEncode and the last
// WritePages into memory. What comes out must be one whole Ogg stream (pages without a gap, one
// serial number, the end mark on the last page only, granule positions that players accept and that
// end at the length given) that decodes to exactly the whole frames given; an empty block adds
// nothing and ends nothing. One encoder serves every input, as the window keeps one for all its
// recordings.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codec/OggVorbisEncodeFunctions.h"
#include "encoder/OggVorbisEncoder.h"
#include "platform/Fpu.h"
#include "platform/Stream.h"
#include "tests/support/OggCheck.h"

namespace {

hibarune::TOggVorbisEncoder* Encoder = nullptr;
// What the current input did, for the report of a failure.
std::string Trace;

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "encoder output broken: %s: %s\n  after %s\n", what, detail.c_str(), Trace.c_str());
  std::abort();
}

// A piece of `size` bytes: what the input still holds, repeated, so that a short input can still make
// blocks as long as the capture object's.
std::vector<std::uint8_t> Piece(FuzzedDataProvider& in, std::uint32_t size) {
  std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(std::min<std::size_t>(size, 512));
  if (bytes.empty()) bytes.push_back(0);
  const std::size_t period = bytes.size();
  bytes.resize(size);
  for (std::size_t i = period; i < size; ++i) bytes[i] = bytes[i - period];
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the program starts: the codec loaded, the x87 unit in its default state.
  hibarune::InitializeCodecModule();
  hibarune::LoadDefaultFpuControl();
  Encoder = new hibarune::TOggVorbisEncoder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int channels = in.ConsumeIntegralInRange(1, 2);
  const int bits = in.PickValueInArray({8, 16, 32});
  const int rate = in.PickValueInArray({8000, 22050, 44100, 48000});
  const float quality = static_cast<float>(in.ConsumeIntegralInRange(-10, 100)) / 100.0f;
  const std::uint32_t frameBytes = static_cast<std::uint32_t>(channels * bits / 8);

  Trace = std::to_string(channels) + " channels, " + std::to_string(bits) + " bits, " + std::to_string(rate) +
          " Hz, quality " + std::to_string(quality) + "; blocks";
  hibarune::TMemoryStream out;
  Encoder->BeginEncode(channels, rate, bits, quality);
  Encoder->WriteHeader(out);
  std::uint64_t frames = 0;
  for (int block = 0; block < 48 && in.remaining_bytes() > 0; ++block) {
    // Mostly blocks of up to a few thousand frames, sometimes as long as a capture segment.
    const std::uint32_t limit = in.ConsumeBool() ? 70560 : 4096;
    const auto size1 = in.ConsumeIntegralInRange<std::uint32_t>(0, limit);
    const auto size2 = in.ConsumeIntegralInRange<std::uint32_t>(0, limit);
    const bool writePages = in.ConsumeBool();
    const auto piece1 = Piece(in, size1);
    const auto piece2 = Piece(in, size2);
    Encoder->AddDataPair(piece1.data(), size1, piece2.data(), size2);
    Trace += " " + std::to_string(size1) + "+" + std::to_string(size2) + (writePages ? " (pages)" : "");
    // A trailing partial frame of a block is dropped.
    frames += (size1 + size2) / frameBytes;
    if (writePages) Encoder->WritePages(out);
  }
  Encoder->EndEncode();
  Encoder->WritePages(out);

  const std::vector<std::uint8_t>& file = out.Bytes();
  const std::string stream = hibarune::test::CheckOggStream(file, frames);
  if (!stream.empty()) Broken("not one whole Ogg stream", stream);
  const hibarune::test::TDecodedVorbis decoded = hibarune::test::DecodeVorbis(file);
  if (!decoded.error.empty()) Broken("does not decode", decoded.error);
  if (decoded.channels != channels || decoded.rate != rate)
    Broken("format changed", std::to_string(decoded.channels) + " channels, " + std::to_string(decoded.rate) + " Hz");
  if (decoded.Frames() != frames)
    Broken("length differs",
           std::to_string(decoded.Frames()) + " frames decoded, " + std::to_string(frames) + " given");
  return 0;
}
