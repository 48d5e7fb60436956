// SPDX-License-Identifier: GPL-3.0-or-later
// The fixed-size window asked to be maximised or full screen, on Qt's offscreen platform, which
// answers a state request at once the way a compositor does later: with the state and its geometry.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <QWindow>

#include "app/FixedWindow.h"

namespace hibarune {
namespace {

class FixedWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.setFixedSize(Fixed);
    new TFixedWindow(window_);
    window_.show();
    ASSERT_NE(window_.windowHandle(), nullptr);
  }

  // Lets the queued events run until the window is normal again at its size, or a second passes.
  void SettleDown() {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1000 && (window_.windowHandle()->windowStates() != Qt::WindowNoState ||
                                      window_.size() != Fixed || window_.maximumSize() != Fixed))
      QApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  static constexpr QSize Fixed{420, 162};
  QWidget window_;
};

class FixedWindowTest : public FixedWindowFixture, public ::testing::WithParamInterface<Qt::WindowState> {};

TEST_P(FixedWindowTest, AskedStateLetsTheSizeGoBeforeTheWindowSystemAnswers) {
  // What Qt's own title bar does on Wayland when its maximise button is clicked: the request is
  // on its way before anything in the program hears of it.
  window_.windowHandle()->setWindowStates(GetParam());
  EXPECT_EQ(window_.minimumSize(), Fixed);
  EXPECT_GT(window_.maximumSize().width(), Fixed.width());
  EXPECT_GT(window_.maximumSize().height(), Fixed.height());
}

TEST_P(FixedWindowTest, ComesBackNormalAtItsFixedSize) {
  window_.windowHandle()->setWindowStates(GetParam());
  SettleDown();
  EXPECT_EQ(window_.windowHandle()->windowStates(), Qt::WindowNoState);
  EXPECT_EQ(window_.size(), Fixed);
  EXPECT_EQ(window_.minimumSize(), Fixed);
  EXPECT_EQ(window_.maximumSize(), Fixed);
  // And again: nothing of the first request is left over.
  window_.windowHandle()->setWindowStates(GetParam());
  SettleDown();
  EXPECT_EQ(window_.windowHandle()->windowStates(), Qt::WindowNoState);
  EXPECT_EQ(window_.maximumSize(), Fixed);
}

TEST_F(FixedWindowFixture, MinimisedStaysMinimised) {
  window_.windowHandle()->setWindowStates(Qt::WindowMinimized);
  QApplication::processEvents();
  EXPECT_EQ(window_.windowHandle()->windowStates(), Qt::WindowMinimized);
  EXPECT_EQ(window_.maximumSize(), Fixed);
}

INSTANTIATE_TEST_SUITE_P(LargeStates, FixedWindowTest, ::testing::Values(Qt::WindowMaximized, Qt::WindowFullScreen),
                         [](const auto& info) {
                           return std::string(info.param == Qt::WindowMaximized ? "Maximised" : "FullScreen");
                         });

}  // namespace
}  // namespace hibarune

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
