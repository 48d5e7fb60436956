// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Records what a capture object reports, for tests: every (Offset, Size) and, optionally, the bytes of
// each region, read as the window reads them (Lock and Unlock on the capture buffer, inside the handler).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/CaptureSteps.h"
#include "capture/DirectSound8Capture.h"

namespace hibarune::test {

class TCaptureLog {
 public:
  // The handler to hook to OnCapture.
  TCaptureEvent Handler(bool copyBytes = false) {
    return [this, copyBytes](TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
      std::vector<std::uint8_t> bytes;
      if (copyBytes && size > 0) {
        void* p1 = nullptr;
        void* p2 = nullptr;
        std::uint32_t n1 = 0;
        std::uint32_t n2 = 0;
        IDirectSoundCaptureBuffer* buffer = sender->CaptureBuffer();
        if (buffer->Lock(offset, size, &p1, &n1, &p2, &n2, 0) == DS_OK) {
          bytes.resize(n1 + n2);
          std::memcpy(bytes.data(), p1, n1);
          if (n2) std::memcpy(bytes.data() + n1, p2, n2);
          buffer->Unlock(p1, n1, p2, n2);
        } else {
          lockFailures_++;
        }
      }
      std::lock_guard lock(mutex_);
      reports_.push_back({offset, size});
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
      reportedBytes_ += size;
      changed_.notify_all();
    };
  }

  // Waits until at least `count` reports have come; false after the time-out (a hang, not a pace).
  bool WaitReports(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
  }
  bool WaitBytes(std::uint64_t bytes, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reportedBytes_ >= bytes; });
  }

  std::vector<TCaptureReport> Reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::uint8_t> Bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::uint64_t ReportedBytes() {
    std::lock_guard lock(mutex_);
    return reportedBytes_;
  }
  int LockFailures() const { return lockFailures_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TCaptureReport> reports_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t reportedBytes_ = 0;
  std::atomic<int> lockFailures_{0};
};

// Polls cond until it holds; false after the time-out.
template <class Cond>
bool Eventually(Cond cond, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The first frame index of bytes in the counting pattern where they break it, or -1 when the bytes
// are frames first, first + 1, ... without a gap or a repeat.
inline std::int64_t CountingBreak(const std::vector<std::uint8_t>& bytes, std::uint32_t first = 0) {
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const std::uint32_t value = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | std::uint32_t{bytes[i + 3]} << 24;
    if (value != first + i / 4) return static_cast<std::int64_t>(i / 4);
  }
  return -1;
}

}  // namespace hibarune::test
