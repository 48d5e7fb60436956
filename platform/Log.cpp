// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Log.h"

#include <QLoggingCategory>
#include <QString>

namespace hibarune {

namespace {

// Passes plain UTF-8 text on to Qt's logging categories. Each public function maps its enum value
// to a category and tests the level there before converting the text, so a message that is
// switched off costs no conversion or formatting.
Q_LOGGING_CATEGORY(LogCapture, "hibarune.capture", QtWarningMsg)
Q_LOGGING_CATEGORY(LogCodec, "hibarune.codec", QtWarningMsg)
Q_LOGGING_CATEGORY(LogEncoder, "hibarune.encoder", QtWarningMsg)
Q_LOGGING_CATEGORY(LogApp, "hibarune.app", QtWarningMsg)

const QLoggingCategory& CategoryOf(TLogCategory category) {
  // App leaves by break, so it shares the last return with a value outside the enumerators.
  switch (category) {
    case TLogCategory::Capture: return LogCapture();
    case TLogCategory::Codec: return LogCodec();
    case TLogCategory::Encoder: return LogEncoder();
    case TLogCategory::App: break;
  }
  return LogApp();
}

// The length is passed because a string_view need not end in a null byte.
QString TextOf(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

void LogWarning(TLogCategory category, std::string_view text) {
  const QLoggingCategory& c = CategoryOf(category);
  // Without noquote, QDebug would put the QString in quotation marks and escape special characters
  // in it.
  if (c.isWarningEnabled()) QMessageLogger(nullptr, 0, nullptr, c.categoryName()).warning().noquote() << TextOf(text);
}

void LogInfo(TLogCategory category, std::string_view text) {
  const QLoggingCategory& c = CategoryOf(category);
  if (c.isInfoEnabled()) QMessageLogger(nullptr, 0, nullptr, c.categoryName()).info().noquote() << TextOf(text);
}

void LogDebug(TLogCategory category, std::string_view text) {
  const QLoggingCategory& c = CategoryOf(category);
  if (c.isDebugEnabled()) QMessageLogger(nullptr, 0, nullptr, c.categoryName()).debug().noquote() << TextOf(text);
}

}  // namespace hibarune
