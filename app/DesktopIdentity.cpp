#include "app/DesktopIdentity.h"

#include <QGuiApplication>
#include <QIcon>

namespace hibarune {

void ApplyDesktopIdentity() {
  const QString id = QString::fromLatin1(kApplicationId);
  QGuiApplication::setDesktopFileName(id);
  // The built-in copy holds the bitmap sizes only: drawing the SVG would need Qt's SVG plugin.
  QIcon builtIn;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
    builtIn.addFile(QStringLiteral(":/icons/%1x%1/%2.png").arg(size).arg(id), QSize(size, size));
  QGuiApplication::setWindowIcon(QIcon::fromTheme(id, builtIn));
}

}  // namespace hibarune
