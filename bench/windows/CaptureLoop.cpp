// SPDX-License-Identifier: GPL-3.0-or-later
// The recording without its window, for the Windows benchmark: the same capture object on DirectSound
// 8, the same encoder feeding the same codec DLLs, the pages written to a file every 400 ms, for
// SECONDS seconds. What Hibarune.exe costs beyond this is its window's.
//
//   hibarune_capture_loop.exe SECONDS FILE.ogg
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/SoundFormat.h"
#include "capture/DirectSound8Capture.h"
#include "codec/OggVorbisEncodeFunctions.h"
#include "encoder/OggVorbisEncoder.h"
#include "platform/Fpu.h"
#include "platform/Heap.h"
#include "platform/Stream.h"
#include "platform/Thread.h"

int main(int argc, char** argv) {
  using namespace hibarune;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SECONDS FILE.ogg\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  PrepareHeap();
  InitializeCodecModule();
  LoadDefaultFpuControl();
  try {
    TOggVorbisEncoder encoder;
    TDirectSoundCapture capture;
    capture.SetNotifyPriority(TThreadPriority::Higher);
    std::atomic<bool> recording{false};
    capture.SetOnCapture([&](TDirectSoundCapture*, std::uint32_t offset, std::uint32_t size) {
      if (!recording || size == 0) return;
      TLockedRegion region = capture.LockRegion(offset, size);
      if (region.Lent()) encoder.AddDataPair(region.Piece1(), region.Length1(), region.Piece2(), region.Length2());
    });
    capture.Open();
    capture.CreateBuffer(RecordingFormat.SampleRate, RecordingFormat.BitsPerSample, RecordingFormat.Channels,
                         RingMilliseconds, RingSegments);
    capture.Start();
    TFileStream file(argv[2]);
    encoder.BeginEncode(RecordingFormat.Channels, RecordingFormat.SampleRate, RecordingFormat.BitsPerSample, 0.5f);
    encoder.WriteHeader(file);
    capture.Stop();
    recording = true;
    capture.Start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      encoder.WritePages(file);
    }
    {
      std::lock_guard<std::recursive_mutex> lock(capture.CaptureLock());
      recording = false;
    }
    encoder.EndEncode();
    encoder.WritePages(file);
    file.Close();
    capture.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    FinalizeCodecModule();
    return 1;
  }
  FinalizeCodecModule();
  return 0;
}
