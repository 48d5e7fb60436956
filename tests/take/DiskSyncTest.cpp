// SPDX-License-Identifier: GPL-3.0-or-later
// The disk sync thread: it syncs at its interval while the owner goes on writing, reports the size it
// made durable, and syncs once more as it is stopped, so nothing written before the stop is left out.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "take/DiskSync.h"

namespace hibarune {
namespace {

TEST(DiskSync, SyncsAtItsIntervalAndOnceMoreWhenStopped) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("hibarune-disk-sync-" + std::to_string(getpid()));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::atomic<std::int64_t> synced{-1};
  std::atomic<int> failures{0};
  int rounds = 0;
  {
    TDiskSync sync(
        fd, 50, [&](std::int64_t size) { synced = size; }, [&](const std::string&) { ++failures; });
    // Our descriptor may go: the thread works on its own.
    ::close(fd);
    const int out = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // A busy disk can hold one fdatasync for a good part of a second, so the rounds are given far
    // longer than three intervals; a thread that kept the take's 2 s instead would still miss.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 10 || (sync.Rounds() < 3 && std::chrono::steady_clock::now() < giveUp); ++i) {
      ASSERT_EQ(::write(out, "0123456789", 10), 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_GE(sync.Rounds(), 3);
    ASSERT_EQ(::write(out, "last", 4), 4);
    ::close(out);
    rounds = sync.Rounds();
  }
  EXPECT_EQ(static_cast<std::uintmax_t>(synced.load()), std::filesystem::file_size(path))
      << "the last round, at the stop, covers the last write";
  EXPECT_GE(rounds, 3);
  EXPECT_EQ(failures.load(), 0);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace hibarune
