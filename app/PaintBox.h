// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A bare drawing surface in the manner of the VCL's paint box: it draws nothing itself and hands
// every paint request to its owner's handler. An owner that wants to draw at once calls DrawNow(),
// which runs the handler before it returns.
#include <QColor>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <span>

class QWindow;
struct xcb_connection_t;

namespace hibarune {

// What a paint box's handler draws on, in the box's own coordinates: the box's paint, or the
// screen at once.
class TCanvas {
 public:
  virtual ~TCanvas() = default;
  // Fills the rectangle, which excludes its right and bottom edges as QRect's width and height do.
  virtual void FillRect(const QRect& rect, const QColor& colour) = 0;
};

class TPaintBox : public QWidget {
  Q_OBJECT

 public:
  explicit TPaintBox(QWidget* parent);
  ~TPaintBox() override;

  std::function<void(TCanvas& Canvas)> OnPaint;

  // Runs the handler now and shows what it drew before returning, as drawing on a paint box's
  // canvas outside a paint does: nothing is invalidated and no paint request is awaited. On an X
  // server the drawing goes straight to the window, past Qt's backing store and its paint event,
  // which cost a box redrawn 30 times a second several times the drawing itself; elsewhere
  // (Wayland, a scale that puts the box between device pixels, a visual that is not plain 24-bit
  // colour) the box is repainted.
  void DrawNow();
  // The same for several boxes, whose drawing reaches the window system together: one message to
  // the X server, which costs a tick more than the fills it carries.
  static void DrawNow(std::span<TPaintBox* const> boxes);

  // The level (0 to 1) the box last drew, for assistive technology, which reads it when it asks
  // rather than being told at every tick.
  float ShownLevel() const { return shownLevel_; }
  void SetShownLevel(float level) { shownLevel_ = level; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class TScreenCanvas;
  bool DrawOnScreen();
  bool CanDrawOnScreen(QWindow& window);

  // The X server's connection (null on any other window system), looked up once since the lookup
  // costs more than a tick's drawing; the window drawn on past the backing store, and whether the
  // drawing could go there.
  xcb_connection_t* connection_;
  QPointer<QWindow> screenWindow_;
  std::uintptr_t screenWindowId_ = 0;
  bool screenUsable_ = false;
  std::uint32_t gc_ = 0;
  std::uint32_t gcPixel_ = 0;
  std::uint8_t depth_ = 0;
  // The screen shows newer drawing than the backing store holds; a window system that is sent the
  // backing store again (an expose) must get a repaint first.
  bool screenAhead_ = false;
  float shownLevel_ = 0;
};

}  // namespace hibarune
