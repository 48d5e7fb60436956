// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The start-up box's words for what the recovery of unfinished takes did (take/TakeRecovery.h), in
// UTF-8 apart from any toolkit: one paragraph per take, the cause on a line of its own after the fixed
// text. Paths are shown as the UTF-8 they are held in.
#include <string>
#include <vector>

#include "app/NumberText.h"
#include "take/TakeRecovery.h"

namespace hibarune {

// Empty when there is nothing to tell; the seconds of a take written with `separators`.
std::string RecoveryNoticeText(const std::vector<TRecoveryNotice>& notices, const TSeparators& separators);

}  // namespace hibarune
