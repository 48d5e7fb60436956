// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The real modal windows: QMessageBox and QFileDialog.
#include "app/Dialogs.h"

namespace hibarune {

class TQtDialogs : public TDialogs {
 public:
  void ErrorBox(QWidget* owner, const QString& caption, const QString& text) override;
  void InfoBox(QWidget* owner, const QString& caption, const QString& text) override;
  bool RetryBox(QWidget* owner, const QString& caption, const QString& text) override;
  bool ExecuteSaveDialog(QWidget* owner, TSaveDialog& dialog) override;
};

}  // namespace hibarune
