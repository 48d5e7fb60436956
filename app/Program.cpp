#include "app/Program.h"

#include <QApplication>
#include <QSessionManager>

#include "app/DesktopIdentity.h"
#include "app/ShutdownSignals.h"
#include "app/uMain2.h"

namespace hibarune {

int RunApplication(TDialogs& Dialogs) {
  // The title names the task bar entry, becomes the window caption and captions every error box.
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Hibarune"));
  ApplyDesktopIdentity();
  TShutdownSignals shutdownSignals;
  int exitCode = 0;
  {
    TMain Main(Dialogs);
#ifndef QT_NO_SESSIONMANAGER
    // The session may end the process soon after this request, so the file is finished now rather
    // than when the loop returns.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &Main, [&Main](QSessionManager&) {
      Main.FinishRecording();
    });
#endif
    if (Main.ShowMainForm()) Main.show();
    exitCode = QApplication::exec();
  }
  return exitCode;
}

}  // namespace hibarune
