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

// Failures of byte streams (files, memory), with the texts users know from file dialogs.
class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

// A file stream could not be created: "ファイル %s を作成できません".
class EFCreateError : public EStreamError {
 public:
  explicit EFCreateError(const std::string& fileName);
};

// A write to a stream failed: "ストリームへの書き込みエラー".
class EWriteError : public EStreamError {
 public:
  EWriteError();
};

}  // namespace hibarune
