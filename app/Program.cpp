// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Program.h"

#include <QApplication>
#include <QByteArray>
#include <QLibraryInfo>
#include <QSessionManager>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/DesktopIdentity.h"
#include "app/MainWindow.h"
#include "app/RecoveryText.h"
#include "app/ShutdownSignals.h"
#include "platform/Log.h"
#include "platform/ThreadRules.h"
#include "take/TakeRecord.h"
#include "take/TakeRecovery.h"

namespace hibarune {

namespace {

// The one line that replaces Qt's abort when the window has nowhere to go.
[[noreturn]] void NoDisplay(const QString& cause) {
  std::fprintf(stderr, "hibarune: cannot show the window: %s\n", cause.toLocal8Bit().constData());
  std::fflush(stderr);
  std::_Exit(1);
}

struct THeldMessage {
  QtMsgType type;
  std::string category;
  QString text;
};

QtMessageHandler previousHandler = nullptr;
std::vector<THeldMessage> heldMessages;

void HoldPlatformMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    // Qt's platform plugin says why it failed in the warning before its fatal message ("could not
    // connect to display :5"); that is the cause worth a line.
    for (auto it = heldMessages.rbegin(); it != heldMessages.rend(); ++it)
      if (it->type == QtWarningMsg || it->type == QtCriticalMsg) NoDisplay(it->text);
    NoDisplay(text.section(u'\n', 0, 0));
  }
  if (context.category != nullptr && std::strncmp(context.category, "qt.qpa", 6) == 0) {
    heldMessages.push_back({type, context.category, text});
    return;
  }
  previousHandler(type, context, text);
}

}  // namespace

int RunApplication(TDialogs& Dialogs) {
  CheckOnMainThread("RunApplication");
  // The title names the task bar entry, becomes the window caption and captions every error box.
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Hibarune"));
  ApplyDesktopIdentity();
  InstallQtTranslations();
  TShutdownSignals shutdownSignals;
  int exitCode = 0;
  {
    TMain Main(Dialogs);
#ifndef QT_NO_SESSIONMANAGER
    // The session may end the process soon after this request, so the file is finished now rather
    // than when the loop returns.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &Main,
                     [&Main](QSessionManager&) { Main.FinishRecording(); });
#endif
    // A signal ends the program even while a box waits for the user or the disk is full.
    QObject::connect(&shutdownSignals, &TShutdownSignals::Requested, &Main, [&Main] { Main.ProgramEnding(); });
    // Takes that an earlier run left unfinished are finished before anything can be recorded; the user
    // hears of them once the window is up.
    if (Main.ShowMainForm()) Main.SetStartupNotice(RecoveryText(RecoverTakes(TakeStateFolder())));
    if (Main.ShowMainForm()) Main.show();
    exitCode = QApplication::exec();
  }
  return exitCode;
}

void InstallQtTranslations() {
  CheckOnMainThread("InstallQtTranslations");
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral("qtbase_ja"), folder)) {
    LogWarning(TLogCategory::App, "Qt's Japanese texts (qtbase_ja.qm) not found in " + folder.toStdString() +
                                      " - the file dialog and the box buttons stay in English");
    delete translator;
    return;
  }
  QCoreApplication::installTranslator(translator);
}

bool DisplayReachable() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  // Any other platform (offscreen, vnc, eglfs) needs no display server, and Qt reports its own
  // failures; those are left to the guard below.
  const bool xcb = platform.startsWith("xcb");
  const bool wayland = platform.startsWith("wayland");
  if (!platform.isEmpty() && !xcb && !wayland) return true;
  const bool haveX = !qgetenv("DISPLAY").isEmpty();
  const bool haveWayland = !qgetenv("WAYLAND_DISPLAY").isEmpty();
  if ((xcb && haveX) || (wayland && haveWayland) || (platform.isEmpty() && (haveX || haveWayland))) return true;
  std::fprintf(stderr, "hibarune: cannot show the window: no display (%s)\n",
               xcb       ? "DISPLAY is not set"
               : wayland ? "WAYLAND_DISPLAY is not set"
                         : "neither DISPLAY nor WAYLAND_DISPLAY is set");
  return false;
}

void PreferSocketImages() {
  // What this window draws again and again is two meters of 7 x 130 pixels, 31 times a second. With
  // shared memory Qt must ask the X server whether it has finished reading the last image before it
  // may draw into it again, a round trip that wakes two threads; about 7 KB through the socket costs
  // far less. Measured while recording: the window's threads used about half the CPU time.
  if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
}

TDisplayFailureGuard::TDisplayFailureGuard() {
  CheckOnMainThread("TDisplayFailureGuard");
  heldMessages.clear();
  previousHandler = qInstallMessageHandler(&HoldPlatformMessages);
}

TDisplayFailureGuard::~TDisplayFailureGuard() { Release(); }

void TDisplayFailureGuard::Release() {
  CheckOnMainThread("TDisplayFailureGuard::Release");
  if (released_) return;
  released_ = true;
  qInstallMessageHandler(previousHandler);
  for (const THeldMessage& message : heldMessages) {
    const QMessageLogContext context(nullptr, 0, nullptr, message.category.c_str());
    previousHandler(message.type, context, message.text);
  }
  heldMessages.clear();
}

}  // namespace hibarune
