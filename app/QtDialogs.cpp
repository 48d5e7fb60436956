// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/QtDialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace hibarune {

void TQtDialogs::ErrorBox(QWidget* owner, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, owner);
  box.exec();
}

void TQtDialogs::InfoBox(QWidget* owner, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok, owner);
  box.exec();
}

bool TQtDialogs::RetryBox(QWidget* owner, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Retry | QMessageBox::Cancel, owner);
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
