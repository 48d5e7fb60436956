/*
 * Builds the Japanese message texts of two stream failures, leaving their cause empty.
 */
#include "platform/Exception.h"

namespace hibarune {

EFCreateError::EFCreateError(const std::string& fileName)
    : EStreamError("ファイル " + fileName + " を作成できません") {}

EWriteError::EWriteError() : EStreamError("ストリームへの書き込みエラー") {}

}  // namespace hibarune
