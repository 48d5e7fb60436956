// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every modal window the main window opens goes through this interface: the error boxes, the news boxes, the box
// that offers a retry, and the save dialog. The program uses TQtDialogs; tests put a recorder in its place so that
// nothing blocks on a modal loop. Called on the main thread only.
#include <QString>

class QWidget;

namespace hibarune {

// The settings of the save-file dialog that live in the window, and the name it returns.
struct TSaveDialog {
  QString Filter;    // in Qt's form: "description (patterns)"
  QString FileName;  // the name shown when the dialog opens; the chosen full path after it
};

class TDialogs {
 public:
  virtual ~TDialogs() = default;

  // A box with the error icon and an OK button; returns once it is closed. An empty caption leaves the
  // title to the platform.
  virtual void ErrorBox(QWidget* owner, const QString& caption, const QString& text) = 0;

  // A box with the information icon and an OK button, for news that is no failure (a take finished
  // after a crash, a file that moved); returns once it is closed.
  virtual void InfoBox(QWidget* owner, const QString& caption, const QString& text) = 0;

  // A box with the warning icon and Retry and Cancel buttons; true when the user chose Retry.
  virtual bool RetryBox(QWidget* owner, const QString& caption, const QString& text) = 0;

  // Shows the save dialog; true when the user confirmed, with dialog.FileName set to the chosen file.
  // When the user cancels, dialog is left as it was.
  virtual bool ExecuteSaveDialog(QWidget* owner, TSaveDialog& dialog) = 0;
};

}  // namespace hibarune
