// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Failures carry a fixed user-facing text (UTF-8), what(), and where the system gave one the cause
// (pa_strerror, dlerror(), strerror): the window shows the fixed text first and the cause on a line of
// its own below it, so the texts users and tests know never change.
#include <stdexcept>
#include <string>
#include <utility>

namespace hibarune {

// The generic failure of the system; modules with a failure class of their own derive from it.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  Exception(const std::string& message, std::string cause) : std::runtime_error(message), cause_(std::move(cause)) {}

  // The system's own reason, empty when it gave none.
  const std::string& Cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

// Failures of byte streams (files, memory), with the texts users know from file dialogs. The cause is
// strerror of the call that failed; Call() names that call and its file, for the log.
class EStreamError : public Exception {
 public:
  EStreamError(const std::string& message, std::string cause, std::string call)
      : Exception(message, std::move(cause)), call_(std::move(call)) {}

  // For example "open /home/u/.hbr-x1Y2z3"; empty when the failure came from no system call.
  const std::string& Call() const noexcept { return call_; }

 private:
  std::string call_;
};

// A file stream could not be created: "ファイル %s を作成できません".
class EFCreateError : public EStreamError {
 public:
  explicit EFCreateError(const std::string& fileName, std::string cause = {}, std::string call = {});
};

// A write to a stream failed: "ストリームへの書き込みエラー".
class EWriteError : public EStreamError {
 public:
  explicit EWriteError(std::string cause = {}, std::string call = {});
};

}  // namespace hibarune
