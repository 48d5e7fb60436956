#pragma once
// Failures carry a fixed user-facing text (UTF-8) and nothing else: the window shows what() as it is.
#include <stdexcept>
#include <string>

namespace hibarune {

// The generic failure of the system; modules with a failure class of their own derive from it.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
