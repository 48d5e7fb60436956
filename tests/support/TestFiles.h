// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// File helpers that tests in several folders share.
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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

// Why this process cannot act as an ordinary user; empty when it can (or already is one).
inline std::string CannotBeNobody() {
  if (::geteuid() != 0) return {};
  std::string why;
  std::thread probe([&why] {
    // The thread ends with what it changed.
    if (::syscall(SYS_setresuid, -1, 65534, -1) != 0) why = std::string("setresuid: ") + std::strerror(errno);
  });
  probe.join();
  return why;
}

// Runs `body` as the user nobody when the process is root, on a thread of its own: the raw system
// calls change the calling thread's credentials only (glibc's setuid would change the whole process),
// and the thread ends with them. An ordinary user runs `body` as it is. Tests run as root, whom no
// permission refuses; this is how they meet a folder or a file that a user may not write.
inline void RunAsOrdinaryUser(bool asNobody, const std::function<void()>& body) {
  if (!asNobody || ::geteuid() != 0) {
    body();
    return;
  }
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
  std::string failed;
  std::thread user([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      failed = std::strerror(errno);
      return;
    }
    body();
  });
  user.join();
  if (!failed.empty()) throw std::system_error(EPERM, std::generic_category(), "cannot act as nobody: " + failed);
}

// The folder at `path` bound over itself read-only until the object goes, as a read-only file system
// would have it: nothing in it can be made, renamed or removed, and the files in it cannot be opened
// for writing. A bind mount needs root or a mount namespace of the test's own.
class TReadOnlyFolder {
 public:
  explicit TReadOnlyFolder(std::string path) : path_(std::move(path)) {
    if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      cannotBind_ = std::strerror(errno);
      return;
    }
    bound_ = true;
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      cannotRemount_ = std::strerror(errno);
  }
  ~TReadOnlyFolder() {
    if (bound_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TReadOnlyFolder(const TReadOnlyFolder&) = delete;
  TReadOnlyFolder& operator=(const TReadOnlyFolder&) = delete;

  // Why the folder could not be bound (no root, no namespace: a test skips); empty when it was.
  const std::string& CannotBind() const { return cannotBind_; }
  // Why the bound folder could not be made read-only (a failure); empty when it is.
  const std::string& CannotRemount() const { return cannotRemount_; }

 private:
  std::string path_;
  std::string cannotBind_;
  std::string cannotRemount_;
  bool bound_ = false;
};

}  // namespace hibarune::test
