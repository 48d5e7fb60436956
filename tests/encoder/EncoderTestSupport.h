// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Shared by the encoder tests: direct access to the encoder's queues and EncodeNext, PCM builders and a
// signal-to-noise measure.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/OggVorbisEncodeFunctions.h"
#include "encoder/DataEncodeThread.h"
#include "encoder/OggVorbisEncoder.h"
#include "platform/Fpu.h"

namespace hibarune {

// The encoder's private parts, for tests that must see what the worker takes and when.
struct TOggVorbisEncoderTestAccess {
  static std::int32_t InputCount(TOggVorbisEncoder& e) {
    std::lock_guard lock(e.QueueLock);
    return e.InputQueue.Count();
  }
  static std::int32_t PageCount(TOggVorbisEncoder& e) {
    std::lock_guard lock(e.QueueLock);
    return e.PageQueue.Count();
  }
  // Queues a block as AddData does, but without waking the worker.
  static void QueueSilently(TOggVorbisEncoder& e, const std::vector<std::uint8_t>& bytes) {
    auto* block = new TOggVorbisEncoder_PacketData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    std::lock_guard lock(e.QueueLock);
    e.InputQueue.Add(block);
  }
  static void Wake(TOggVorbisEncoder& e) { e.Worker->WakeUp(); }
  // Runs `hook` on the worker at the start of every block it takes; a throw there ends the worker.
  // Only while no block is queued.
  static void FailAtBlock(TOggVorbisEncoder& e, std::function<void()> hook) { e.BeforeBlockForTests = std::move(hook); }
  static bool WorkerFailed(TOggVorbisEncoder& e) { return e.WorkerFailed.load(); }
  // Only while the worker has not been woken: it then touches no codec state.
  static bool EncodeNext(TOggVorbisEncoder& e) { return e.EncodeNext(); }
};

// Loads the system's codec libraries for every test of the binary, as main() does for the program.
class CodecEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    InitializeCodecModule();
    LoadDefaultFpuControl();
  }
  void TearDown() override { FinalizeCodecModule(); }
};

// Interleaved little-endian samples of `bits` bits: channel c is a sine of frequency 440 * (c + 1) Hz
// at 0.5 of full scale (phase-shifted by `offset` frames, so that consecutive blocks join smoothly).
inline std::vector<std::uint8_t> SinePcm(int bits, int channels, std::size_t frames, std::size_t offset = 0) {
  const int bytes = bits / 8;
  const double full = std::ldexp(1.0, bits - 1);
  std::vector<std::uint8_t> pcm(frames * static_cast<std::size_t>(channels * bytes));
  std::uint8_t* p = pcm.data();
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double t = static_cast<double>(i + offset) / 44100.0;
      const auto v = static_cast<std::int64_t>(std::lround(0.5 * full * std::sin(2 * M_PI * 440.0 * (c + 1) * t)));
      for (int k = 0; k < bytes; ++k) *p++ = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * k));
    }
  }
  return pcm;
}

// The same samples as floats in [-1, 1), interleaved.
inline std::vector<float> PcmToFloat(const std::vector<std::uint8_t>& pcm, int bits) {
  const int bytes = bits / 8;
  std::vector<float> out;
  for (std::size_t at = 0; at + bytes <= pcm.size(); at += bytes) {
    std::uint64_t u = 0;
    for (int k = 0; k < bytes; ++k) u |= std::uint64_t(pcm[at + k]) << (8 * k);
    const auto s = static_cast<std::int64_t>(u << (64 - 8 * bytes)) >> (64 - 8 * bytes);
    out.push_back(static_cast<float>(static_cast<double>(s) / std::ldexp(1.0, bits - 1)));
  }
  return out;
}

// Signal-to-noise ratio in dB of `decoded` against `reference` for one channel of interleaved data.
inline double SnrDb(const std::vector<float>& reference, const std::vector<float>& decoded, int channels, int channel) {
  double signal = 0, noise = 0;
  for (std::size_t i = static_cast<std::size_t>(channel); i < reference.size() && i < decoded.size();
       i += static_cast<std::size_t>(channels)) {
    signal += double(reference[i]) * reference[i];
    noise += (double(decoded[i]) - reference[i]) * (double(decoded[i]) - reference[i]);
  }
  return 10 * std::log10(signal / std::max(noise, 1e-30));
}

// Waits up to `limit` for a condition that another thread brings about.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace hibarune
