// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/QtDialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace hibarune {

namespace {

// A box wraps its text only between words, and a path or a file name is one word: a name as long as
// the file system allows stretched the box past the edge of the screen. Zero-width spaces let such a
// name break, after a slash where it has one. Japanese text breaks between its characters anyway.
QString Breakable(const QString& text) {
  constexpr int LongestUnbroken = 24;
  QString breakable;
  breakable.reserve(text.size() + text.size() / LongestUnbroken + 8);
  int run = 0;
  for (const QChar c : text) {
    breakable += c;
    if (c.isSpace() || c.unicode() >= 0x2E80) {
      run = 0;
      continue;
    }
    if (c.isHighSurrogate()) continue;  // never between the halves of one character
    if (c == u'/' || ++run >= LongestUnbroken) {
      breakable += QChar(0x200B);
      run = 0;
    }
  }
  return breakable;
}

}  // namespace

void TQtDialogs::ErrorBox(QWidget* owner, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Critical, caption, Breakable(text), QMessageBox::Ok, owner);
  box.exec();
}

void TQtDialogs::InfoBox(QWidget* owner, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Information, caption, Breakable(text), QMessageBox::Ok, owner);
  box.exec();
}

bool TQtDialogs::RetryBox(QWidget* owner, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Warning, caption, Breakable(text), QMessageBox::Retry | QMessageBox::Cancel, owner);
  box.setDefaultButton(QMessageBox::Retry);
  return box.exec() == QMessageBox::Retry;
}

bool TQtDialogs::ExecuteSaveDialog(QWidget* owner, TSaveDialog& dialog) {
  QFileDialog fileDialog(owner);
  fileDialog.setAcceptMode(QFileDialog::AcceptSave);
  fileDialog.setFileMode(QFileDialog::AnyFile);
  // Recording replaces an existing file without a question, so the dialog asks none either; and a
  // name typed without ".ogg" is taken as typed.
  fileDialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  fileDialog.setNameFilter(dialog.Filter);
  fileDialog.selectFile(dialog.FileName);
  if (fileDialog.exec() != QDialog::Accepted) return false;
  const QStringList chosen = fileDialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  dialog.FileName = chosen.first();
  return true;
}

}  // namespace hibarune
