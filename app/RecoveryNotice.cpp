// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/RecoveryNotice.h"

namespace hibarune {

namespace {

// Turns each recovery notice into a Japanese paragraph and joins the paragraphs into one message.
// TextOf picks the wording by kind, and NotFinished frames the kinds whose cause is shown on its
// own line. RecoveryNoticeText adds a failed record removal to its take's paragraph before
// joining.
std::string NotFinished(const std::string& path, const std::string& what, const std::string& cause) {
  return "前回の録音 " + path + " は最後まで書き終わっていませんでしたが、" + what + "\n" + cause;
}

std::string TextOf(const TRecoveryNotice& notice, const TSeparators& separators) {
  using TKind = TRecoveryNotice::TKind;
  switch (notice.kind) {
    case TKind::NotFound: return NotFinished(notice.path, "見つからないため、修復できませんでした。", notice.cause);
    case TKind::CannotOpen:
    case TKind::CannotFinish: return NotFinished(notice.path, "修復できませんでした。", notice.cause);
    case TKind::Changed:
      return NotFinished(notice.path, "その後に変更されているため、そのままにしました。", notice.cause);
    case TKind::CannotName:
      return NotFinished(notice.path, "名前を付けられませんでした。録音は " + notice.name + " にあります。",
                         notice.cause);
    case TKind::Removed: return "前回の録音 " + notice.path + " は音が書き込まれる前に終わっていたため、削除しました。";
    // Leaves the switch instead of returning, since this text also needs the length and perhaps
    // the new name.
    case TKind::Finished: break;
  }
  // One decimal, so 12.25 seconds reads 12.3 where the decimal separator is a point.
  std::string text = "前回の録音 " + notice.path + " は最後まで書き終わっていませんでした。長さ " +
                     FixedText(notice.seconds, 1, separators) + " 秒の録音として修復しました。";
  if (notice.beside) text += "\n同じ名前のファイルがすでにあるため、" + notice.name + " という名前で保存しました。";
  return text;
}

}  // namespace

std::string RecoveryNoticeText(const std::vector<TRecoveryNotice>& notices, const TSeparators& separators) {
  std::string told;
  for (const TRecoveryNotice& notice : notices) {
    std::string text = TextOf(notice, separators);
    // The record that could not go, after what was told of its take.
    if (!notice.recordFailure.empty())
      text += "\n記録 " + notice.recordPath + " を削除できませんでした。\n" + notice.recordFailure;
    // Separating only before a later paragraph keeps blank lines off both ends of the message.
    if (!told.empty()) told += "\n\n";
    told += text;
  }
  return told;
}

}  // namespace hibarune
