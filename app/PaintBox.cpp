// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/PaintBox.h"

#include <xcb/xcb.h>
#include <QEvent>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QWindow>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace hibarune {

namespace {

xcb_connection_t* X11Connection() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// Whether pixels of a drawable with this visual are 0xRRGGBB: true colour with 8 bits a primary
// where a QColor's rgb() puts them.
bool TakesRgbAsItIs(xcb_connection_t* c, xcb_visualid_t visual) {
  for (auto screen = xcb_setup_roots_iterator(xcb_get_setup(c)); screen.rem != 0; xcb_screen_next(&screen))
    for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem != 0; xcb_depth_next(&depth))
      for (auto v = xcb_depth_visuals_iterator(depth.data); v.rem != 0; xcb_visualtype_next(&v))
        if (v.data->visual_id == visual)
          return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000 &&
                 v.data->green_mask == 0x00ff00 && v.data->blue_mask == 0x0000ff;
  return false;
}

// Fills through a painter: the box's paint event.
class TPainterCanvas final : public TCanvas {
 public:
  explicit TPainterCanvas(QPainter& painter) : painter_(painter) {}
  void FillRect(const QRect& rect, const QColor& colour) override { painter_.fillRect(rect, colour); }

 private:
  QPainter& painter_;
};

}  // namespace

// Fills sent to the X server at the box's place in its window, at a whole-number scale.
class TPaintBox::TScreenCanvas final : public TCanvas {
 public:
  TScreenCanvas(TPaintBox& box, xcb_connection_t* connection, int scale)
      : box_(box), c_(connection), scale_(scale), origin_(box.mapTo(box.window(), QPoint())) {}

  void FillRect(const QRect& rect, const QColor& colour) override {
    const QRect area = rect.intersected(box_.rect());
    if (area.isEmpty()) return;
    // An opaque alpha where the window has one (a 32-bit visual); a 24-bit window has none.
    const std::uint32_t pixel = box_.depth_ == 32 ? colour.rgba() | 0xff000000u : colour.rgb() & 0xffffffu;
    if (pixel != box_.gcPixel_) {
      xcb_change_gc(c_, box_.gc_, XCB_GC_FOREGROUND, &pixel);
      box_.gcPixel_ = pixel;
    }
    const QRect device((area.topLeft() + origin_) * scale_, area.size() * scale_);
    const xcb_rectangle_t r{static_cast<std::int16_t>(device.x()), static_cast<std::int16_t>(device.y()),
                            static_cast<std::uint16_t>(device.width()), static_cast<std::uint16_t>(device.height())};
    xcb_poly_fill_rectangle(c_, static_cast<xcb_window_t>(box_.screenWindowId_), box_.gc_, 1, &r);
  }

 private:
  TPaintBox& box_;
  xcb_connection_t* c_;
  int scale_;
  QPoint origin_;
};

TPaintBox::TPaintBox(QWidget* parent) : QWidget(parent), connection_(X11Connection()) {
  // The handler covers every pixel, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

TPaintBox::~TPaintBox() {
  if (gc_ != 0 && qGuiApp != nullptr) xcb_free_gc(connection_, gc_);
}

void TPaintBox::paintEvent(QPaintEvent* event) {
  if (!OnPaint) return;
  QPainter painter(this);
  TPainterCanvas canvas(painter);
  OnPaint(canvas);
  if (event->region().contains(rect())) screenAhead_ = false;
}

void TPaintBox::DrawNow() {
  TPaintBox* const self = this;
  DrawNow(std::span(&self, 1));
}

void TPaintBox::DrawNow(std::span<TPaintBox* const> boxes) {
  xcb_connection_t* sent = nullptr;
  for (TPaintBox* box : boxes) {
    if (!box->OnPaint) continue;
    if (box->DrawOnScreen())
      sent = box->connection_;
    else
      box->repaint();
  }
  if (sent != nullptr) xcb_flush(sent);
}

bool TPaintBox::eventFilter(QObject* watched, QEvent* event) {
  // Qt answers an expose by sending the window what its backing store holds, which lags behind
  // this box's drawing; marking the box dirty first makes that answer repaint it.
  if (event->type() == QEvent::Expose && screenAhead_ && watched == screenWindow_) update();
  return false;
}

bool TPaintBox::DrawOnScreen() {
  QWindow* window = this->window()->windowHandle();
  if (window == nullptr || !window->isExposed() || !CanDrawOnScreen(*window)) return false;
  TScreenCanvas canvas(*this, connection_, static_cast<int>(window->devicePixelRatio()));
  OnPaint(canvas);
  screenAhead_ = true;
  return true;
}

bool TPaintBox::CanDrawOnScreen(QWindow& window) {
  xcb_connection_t* c = connection_;
  if (c == nullptr) return false;
  // A fractional scale puts the box's edges between device pixels, where only Qt knows the rounding.
  const qreal scale = window.devicePixelRatio();
  if (scale != std::floor(scale)) return false;
  const std::uintptr_t id = window.winId();
  if (screenWindow_ == &window && screenWindowId_ == id) return screenUsable_;

  // Once per native window: a round trip each for its visual and depth.
  screenWindow_ = &window;
  screenWindowId_ = id;
  screenUsable_ = false;
  const auto xid = static_cast<xcb_window_t>(id);
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, xid), nullptr), &std::free);
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, xid), nullptr), &std::free);
  if (!attributes || !geometry || !TakesRgbAsItIs(c, attributes->visual)) return false;
  depth_ = geometry->depth;
  // A graphics context is bound to the root and depth of the window it was made for.
  if (gc_ != 0) xcb_free_gc(c, gc_);
  gc_ = xcb_generate_id(c);
  const std::uint32_t noExposures = 0;
  xcb_create_gc(c, gc_, xid, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
  gcPixel_ = 0;
  window.installEventFilter(this);
  screenUsable_ = true;
  return true;
}

}  // namespace hibarune
