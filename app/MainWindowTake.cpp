// SPDX-License-Identifier: GPL-3.0-or-later
// What the take asks of the main window (TakeWindow.h): its boxes, the save dialog for a deleted
// recording, the status bar and the write tick.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

#include "app/DisplayText.h"
#include "app/MainWindow.h"
#include "app/WindowTexts.h"
#include "platform/Log.h"

namespace hibarune {

void TMain::TellUser(TBox kind, const std::string& text) noexcept {
  if (session_.Ending()) {
    // Nobody is left to read a box.
    LogWarning(TLogCategory::App, "at the program's end: " + text);
    return;
  }
  auto show = [this, kind, text = QString::fromStdString(text)] {
    // A box queued during a take that the program's end overtook.
    if (session_.Ending()) return;
    try {
      if (kind == TBox::News)
        dialogs_.InfoBox(this, QGuiApplication::applicationDisplayName(), text);
      else
        dialogs_.ErrorBox(this, QGuiApplication::applicationDisplayName(), text);
    } catch (...) {
      // Nothing is left to tell the user with; what the box was about has been handled.
    }
  };
  // A box runs an event loop of its own, but Qt fires no timer again while that timer's handler is
  // still running: a box opened from the write tick would keep every page off the disk for as long as
  // it is up. While a take runs the box opens instead once the handler has returned, and the write
  // tick, the meters and a stop go on under it.
  if (Recording) {
    try {
      QMetaObject::invokeMethod(this, show, Qt::QueuedConnection);
      return;
    } catch (...) {
    }
  }
  show();
}

void TMain::ErrorBox(const std::string& text) {
  dialogs_.ErrorBox(this, QGuiApplication::applicationDisplayName(), QString::fromStdString(text));
}

bool TMain::RetryBox(const std::string& text) {
  return dialogs_.RetryBox(this, QGuiApplication::applicationDisplayName(), QString::fromStdString(text));
}

void TMain::ShowFinishing() {
  EndRecording->setEnabled(false);
  ApplicationHint(QString());
}

void TMain::SetWriteTicks(bool running) {
  if (running)
    StateUpdateTimer->start();
  else
    StateUpdateTimer->stop();
}

std::optional<std::string> TMain::AskWhereToSave(const std::string& lostName) {
  // The recording's own name in the folder nearest to where it was that still exists: the user sees at
  // once where the copy would go, and the dialog opens in a real folder.
  const QFileInfo old(QDir::cleanPath(QFile::decodeName(lostName.c_str())));
  QString folder = old.path();
  while (!QFileInfo(folder).isDir() && folder != QStringLiteral("/")) folder = QFileInfo(folder).path();
  TSaveDialog dialog = SaveDialog;
  dialog.FileName = QDir(folder).filePath(old.fileName());
  if (!dialogs_.ExecuteSaveDialog(this, dialog)) return std::nullopt;
  return QFile::encodeName(dialog.FileName).toStdString();
}

void TMain::ShowSavedAt(const std::string& fileName) {
  // The panel is narrow: the folder's path gives way from its middle, the file's name stays whole.
  const QString line = QString::fromUtf8(SavedAtHint);
  const QString where = QFile::decodeName(fileName.c_str());
  const qsizetype slash = where.lastIndexOf(u'/') + 1;
  const QFontMetrics metrics = StatusPanels[0]->fontMetrics();
  const int room = StatusPanels[0]->contentsRect().width() - metrics.horizontalAdvance(line.arg(where.mid(slash)));
  ApplicationHint(
      line.arg(metrics.elidedText(where.left(slash), Qt::ElideMiddle, std::max(room, 0)) + where.mid(slash)));
}

void TMain::ShowFileSize(std::int64_t bytes) { StatusPanels[1]->setText(FormatByteSize(bytes, true)); }

std::string TMain::FixedText(long double value, int decimals) { return FormatFixed(value, decimals).toStdString(); }

}  // namespace hibarune
