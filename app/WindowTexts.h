// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the window tells the user in its boxes and its status bar, in UTF-8, in one place; %1 and %2
// are what the window fills in.

namespace hibarune {

// The components' captions and first contents, the same in every window; & marks the access key.
inline constexpr const char* SettingsCaption = "設定";
inline constexpr const char* OggFilePathCaption = "出力先(&D):";
inline constexpr const char* FirstOggFilePath = "test.ogg";
inline constexpr const char* SideButtonCaption = "...";
inline constexpr const char* EncodingQualityCaption = "クオリティ(&Q): 高圧縮　－　最適　－　高音質";
inline constexpr const char* BeginRecordingCaption = "録音開始(&R)";
inline constexpr const char* EndRecordingCaption = "停止(&S)";
// The quality slider's hint in the status bar.
inline constexpr const char* QualityHint = "エンコーディング品質を指定します";
// The save dialog's one kind of file.
inline constexpr const char* OggFilterName = "OggVorbis 形式ファイル(*.ogg)";

// The status bar's word while no capture device is open, and the box of a record click meanwhile:
// the capture's own word for a buffer that does not exist, then what it means for the user.
inline constexpr const char* CaptureAwayHint = "録音デバイスを待っています...";
inline constexpr const char* FinishingHint = "録音ファイルを仕上げています...";
inline constexpr const char* NoCaptureDeviceText =
    "バッファが作成されていません。\n"
    "録音デバイスがまだありません。デバイスが使えるようになると、すぐに録音できます。";
// Below the failure that leaves the window nothing to offer.
inline constexpr const char* QuitText = "\n\nアプリケーションを終了します。";
// A failure that carries no text of its own.
inline constexpr const char* UnknownFailureText = "不明なエラーが発生しました。";
// While the device opens at start-up.
inline constexpr const char* InitialisingHint = "DirectSound の初期化中...";
// A take without its record, once a run; the record's own failure follows on its line.
inline constexpr const char* NoRecordText =
    "録音を復旧するための記録を保存できません。録音は続けられますが、"
    "途中でプログラムが強制終了されると、この録音は仕上げられません。\n";
// Below the write failure at a stop, in the retry box.
inline constexpr const char* LastPagesRetryText =
    "\n\n録音の最後の部分をまだファイルに書き込めていません。"
    "ディスクの空きを作ってから「再試行」を押してください。\n"
    "「キャンセル」を押すと、ファイルはここまでで閉じられ、最後の部分は失われます。";
// Where a recording moved while recording now is (%1).
inline constexpr const char* SavedAtHint = "録音は %1 に保存されました。";
// A deleted recording whose copy the user did not save.
inline constexpr const char* NotSavedText =
    "録音はまだ保存されていません。このままでは失われます。\n"
    "「再試行」で保存先を選び直せます。「キャンセル」を押すと録音を破棄します。";
// Below a write failure during a take.
inline constexpr const char* WriteHeldText =
    "録音は続いています。書き込めない部分は、空きができるまでメモリーに保持されます。";
// The file left its name during a take: deleted (%1 its name), moved to %2, or moved to where
// nobody can say.
inline constexpr const char* FileGoneText =
    "出力ファイル %1 が見つかりません（削除または移動されました）。\n"
    "録音は続いています。停止すると保存先を選べます。";
inline constexpr const char* FileMovedToText =
    "出力ファイル %1 は %2 に移動されました。\n録音はそのファイルに続いています。";
inline constexpr const char* FileMovedText =
    "出力ファイル %1 は移動されました。\n録音は移動先のファイルに続いています。";
// Sound missing from a recording: in %1 gaps, %2 seconds in all.
inline constexpr const char* GapsText = "録音中に音声が %1 回途切れました。欠けた音声は合わせて %2 秒です。";
// What the loss box adds below the failure: how the running take ended (%1 seconds kept), and
// that capture returns.
inline constexpr const char* LossEndedTakeText =
    "\n録音はこの時点で終了しました。それまでの %1 秒はファイルに保存されています。";
inline constexpr const char* CaptureReturnsText =
    "\n録音デバイスが使えるようになると、自動的に録音できるようになります。";
// Pages given up at a stop, and the stream's end not written in place either.
inline constexpr const char* StreamNotEndedText =
    "録音ファイルの最後を書き込めませんでした。ファイルは最後まで再生できない場合があります。";

}  // namespace hibarune
