// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/RecoveryText.h"

#include <QFile>
#include <QStringList>

#include "app/DisplayText.h"

namespace hibarune {

namespace {

QString Shown(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

QString NotFinished(const std::string& path, const QString& what, const std::string& cause) {
  return QStringLiteral("前回の録音 %1 は最後まで書き終わっていませんでしたが、%2\n").arg(Shown(path), what) +
         QString::fromStdString(cause);
}

QString TextOf(const TRecoveryNotice& notice) {
  using TKind = TRecoveryNotice::TKind;
  switch (notice.kind) {
    case TKind::NotFound:
      return NotFinished(notice.path, QStringLiteral("見つからないため、修復できませんでした。"), notice.cause);
    case TKind::CannotOpen:
    case TKind::CannotFinish: return NotFinished(notice.path, QStringLiteral("修復できませんでした。"), notice.cause);
    case TKind::Changed:
      return NotFinished(notice.path, QStringLiteral("その後に変更されているため、そのままにしました。"), notice.cause);
    case TKind::CannotName:
      return NotFinished(notice.path,
                         QStringLiteral("名前を付けられませんでした。録音は %1 にあります。").arg(Shown(notice.name)),
                         notice.cause);
    case TKind::Removed:
      return QStringLiteral("前回の録音 %1 は音が書き込まれる前に終わっていたため、削除しました。")
          .arg(Shown(notice.path));
    case TKind::Finished: break;
  }
  QString text =
      QStringLiteral("前回の録音 %1 は最後まで書き終わっていませんでした。長さ %2 秒の録音として修復しました。")
          .arg(Shown(notice.path), FormatFixed(notice.seconds, 1));
  if (notice.beside)
    text +=
        QStringLiteral("\n同じ名前のファイルがすでにあるため、%1 という名前で保存しました。").arg(Shown(notice.name));
  return text;
}

}  // namespace

QString RecoveryText(const std::vector<TRecoveryNotice>& notices) {
  QStringList told;
  for (const TRecoveryNotice& notice : notices) {
    QString text = TextOf(notice);
    // The record that could not go, after what was told of its take.
    if (!notice.recordFailure.empty())
      text += QStringLiteral("\n記録 %1 を削除できませんでした。\n").arg(Shown(notice.recordPath)) +
              QString::fromStdString(notice.recordFailure);
    told << text;
  }
  return told.join(QStringLiteral("\n\n"));
}

}  // namespace hibarune
