// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/RecoveryText.h"

#include "app/DisplayText.h"
#include "app/RecoveryNotice.h"

namespace hibarune {

// Converts the window's number separators to UTF-8, has RecoveryNoticeText write the message with
// them and returns it as a QString.
QString RecoveryText(const std::vector<TRecoveryNotice>& notices) {
  const TNumberFormat& format = WindowNumberFormat();
  return QString::fromStdString(
      RecoveryNoticeText(notices, {format.group.toStdString(), format.decimal.toStdString()}));
}

}  // namespace hibarune
