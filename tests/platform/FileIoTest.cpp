// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/FileIo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

namespace fs = std::filesystem;

class FileIo : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hibarune-fileio-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The callers tell a file that ended (a repair that finds it shorter) from a read that failed (the
// system's reason) by errno alone.
TEST_F(FileIo, ReadAllTellsTheEndOfTheFileFromAFailure) {
  const int fd = open((dir_ / "ten").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_TRUE(WriteAll(fd, ten.data(), ten.size(), 0));
  std::vector<std::uint8_t> got(8, 0xff);
  errno = EINVAL;
  EXPECT_EQ(ReadAll(fd, got.data(), got.size(), 6), 4u);
  EXPECT_EQ(errno, 0) << "the end of the file taken for a failure";
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 4),
            std::vector<std::uint8_t>(ten.begin() + 6, ten.end()));
  close(fd);

  const int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(ReadAll(folder, got.data(), got.size(), 0), 0u);
  EXPECT_EQ(errno, EISDIR);
  close(folder);
}

// A write the system takes only in part is continued; one refused after part says how much got in,
// which the stream takes back.
TEST_F(FileIo, WriteAllContinuesPartWritesAndSaysHowMuchGotIn) {
  const int fd = open((dir_ / "limited").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> bytes(10000, 0x5a);
  std::size_t done = 1;
  {
    TFileSizeLimit limit(4096 + 1000);
    EXPECT_FALSE(WriteAll(fd, bytes.data(), bytes.size(), 4096, &done));
    EXPECT_EQ(errno, EFBIG);
  }
  EXPECT_EQ(done, 1000u);
  EXPECT_EQ(FileSize(dir_ / "limited"), 4096 + 1000);
  close(fd);

  // A pipe has no position: more than its buffer holds, written in order, arrives whole.
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  std::vector<std::uint8_t> big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    std::vector<std::uint8_t> chunk(3000);
    for (ssize_t n; (n = read(pipeFds[0], chunk.data(), chunk.size())) > 0;)
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  });
  EXPECT_TRUE(WriteAll(pipeFds[1], big.data(), big.size(), InOrder, &done));
  close(pipeFds[1]);
  reader.join();
  close(pipeFds[0]);
  EXPECT_EQ(done, big.size());
  EXPECT_TRUE(received == big);
}

}  // namespace
}  // namespace hibarune::test
