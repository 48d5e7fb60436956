// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The start-up box's words for what the recovery of unfinished takes did (take/TakeRecovery.h): one
// paragraph per take, the cause on a line of its own after the fixed text.
#include <QString>
#include <vector>

#include "take/TakeRecovery.h"

namespace hibarune {

// Empty when there is nothing to tell.
QString RecoveryText(const std::vector<TRecoveryNotice>& notices);

}  // namespace hibarune
