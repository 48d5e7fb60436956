// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Exception.h"

namespace hibarune {

// Joins the file name into the fixed text, while cause and call stay separate so what() never
// includes them.
EFCreateError::EFCreateError(const std::string& fileName, std::string cause, std::string call)
    : EStreamError("ファイル " + fileName + " を作成できません", std::move(cause), std::move(call)) {}

// The text names no stream; only Call() can tell which one failed.
EWriteError::EWriteError(std::string cause, std::string call)
    : EStreamError("ストリームへの書き込みエラー", std::move(cause), std::move(call)) {}

}  // namespace hibarune
