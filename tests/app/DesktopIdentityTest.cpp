// SPDX-License-Identifier: GPL-3.0-or-later
// The program's desktop identity: the id the desktop matches its entry by, and the window icon from
// the icon theme or, without one, from the copy built into the program.
#include <gtest/gtest.h>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>

#include "app/DesktopIdentity.h"
#include "tests/app/AppTestSupport.h"

namespace hibarune::test {
namespace {

class DesktopIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    searchPaths_ = QIcon::themeSearchPaths();
    themeName_ = QIcon::themeName();
  }
  void TearDown() override {
    QIcon::setThemeSearchPaths(searchPaths_);
    QIcon::setThemeName(themeName_);
    QGuiApplication::setWindowIcon(QIcon());
  }
  // An icon theme that holds only our icon, at 48 pixels, in one colour.
  void InstallThemeIcon(const QColor& colour) {
    const QDir root(QString::fromStdString(themeRoot_.Path().string()));
    ASSERT_TRUE(root.mkpath(QStringLiteral("hicolor/48x48/apps")));
    QFile index(root.filePath(QStringLiteral("hicolor/index.theme")));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n");
    index.close();
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(root.filePath(QStringLiteral("hicolor/48x48/apps/%1.png").arg(kApplicationId))));
    QIcon::setThemeSearchPaths({root.path()});
    QIcon::setThemeName(QStringLiteral("hicolor"));
  }

  TTempDir themeRoot_;
  QStringList searchPaths_;
  QString themeName_;
};

TEST_F(DesktopIdentityTest, NamesTheDesktopEntry) {
  ApplyDesktopIdentity();
  EXPECT_EQ(QGuiApplication::desktopFileName(), QString::fromLatin1(kApplicationId));
}

TEST_F(DesktopIdentityTest, WithoutTheIconInTheThemeTheBuiltInIconHasEverySize) {
  QIcon::setThemeSearchPaths({QString::fromStdString(themeRoot_.Path().string())});
  ApplyDesktopIdentity();
  const QIcon icon = QGuiApplication::windowIcon();
  ASSERT_FALSE(icon.isNull());
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
    const QImage image = icon.pixmap(QSize(size, size)).toImage();
    EXPECT_EQ(image.size(), QSize(size, size));
    // The drawing fills the middle; an empty or failed bitmap would be transparent there.
    EXPECT_GT(qAlpha(image.pixel(size / 2, size / 2)), 0);
  }
}

TEST_F(DesktopIdentityTest, TheInstalledThemeIconComesFirst) {
  InstallThemeIcon(QColor(255, 0, 255));
  ApplyDesktopIdentity();
  const QImage image = QGuiApplication::windowIcon().pixmap(QSize(48, 48)).toImage();
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(QColor(image.pixel(24, 24)), QColor(255, 0, 255));
}

}  // namespace
}  // namespace hibarune::test
