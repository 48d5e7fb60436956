// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/DesktopIdentity.h"

#include <QDirIterator>
#include <QGuiApplication>
#include <QIcon>

#include "platform/ThreadRules.h"

namespace hibarune {

void ApplyDesktopIdentity() {
  CheckOnMainThread("ApplyDesktopIdentity");
  const QString id = QString::fromLatin1(kApplicationId);
  QGuiApplication::setDesktopFileName(id);
  // The built-in copy holds the bitmap sizes only (":/icons/<N>x<N>/<id>.png"): drawing the SVG
  // would need Qt's SVG plugin.
  QIcon builtIn;
  for (QDirIterator it(QStringLiteral(":/icons"), QDirIterator::Subdirectories); it.hasNext();)
    builtIn.addFile(it.next());
  QGuiApplication::setWindowIcon(QIcon::fromTheme(id, builtIn));
}

}  // namespace hibarune
