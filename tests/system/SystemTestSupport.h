// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Small file systems for the fault tests: a tmpfs of a chosen size, mounted in the test process's own
// mount namespace (SystemTestMain.cpp enters one before anything else runs), so that it disappears
// with the process even when a test crashes, and nothing outside the test sees it.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace hibarune::test {

// Empty when the process runs in a mount namespace of its own; otherwise why it does not.
const std::string& PrivateMountsUnavailable();

#define ASSERT_PRIVATE_MOUNTS()                                                         \
  ASSERT_TRUE(::hibarune::test::PrivateMountsUnavailable().empty())                     \
      << "this test mounts small file systems and needs root, or a user namespace for " \
         "`unshare -rm`: "                                                              \
      << ::hibarune::test::PrivateMountsUnavailable()

class TSmallFileSystem {
 public:
  TSmallFileSystem(const std::filesystem::path& at, std::size_t bytes) : at_(at) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      error_ = std::string("mount -t tmpfs on ") + at.string() + ": " + std::strerror(errno);
  }
  ~TSmallFileSystem() {
    if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TSmallFileSystem(const TSmallFileSystem&) = delete;
  TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;

  // Empty when mounted.
  const std::string& Error() const { return error_; }
  const std::filesystem::path& Path() const { return at_; }

  // Remounts it read-only: every process, root included, is refused writes.
  std::string MakeReadOnly() {
    if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
      return std::string("remount read-only: ") + std::strerror(errno);
    return {};
  }

 private:
  std::filesystem::path at_;
  std::string error_;
};

}  // namespace hibarune::test
