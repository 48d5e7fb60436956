// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// File helpers that tests in several folders share.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace hibarune::test {

// The size of the file at `path`, -1 when there is none.
inline std::int64_t FileSize(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Every byte of the file at `path`; empty when it cannot be read.
inline std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A real write failure: a file-size limit on the process (RLIMIT_FSIZE) makes the kernel write up to
// the limit and then refuse with EFBIG, which is how a full disk looks to a writer. The limit and
// SIGXFSZ's handling (ignored while the limit is lowered: the signal would end the test program) are
// restored on the way out.
class TFileSizeLimit {
 public:
  TFileSizeLimit() { ::getrlimit(RLIMIT_FSIZE, &saved_); }
  explicit TFileSizeLimit(rlim_t bytes) : TFileSizeLimit() { Lower(bytes); }
  ~TFileSizeLimit() { Restore(); }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

  void Lower(rlim_t bytes) {
    if (!lowered_) previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    lowered_ = true;
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
  }
  void Restore() {
    if (!lowered_) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
    lowered_ = false;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  void (*previousHandler_)(int) = SIG_DFL;
};

}  // namespace hibarune::test
