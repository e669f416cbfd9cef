#include "tests/ocr/support/screen_text.h"

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

#include <stdexcept>

namespace vt::test {

struct ScreenText::Impl {
  Display* display = nullptr;
  int screen = 0;
  Window root = 0;
};

ScreenText::ScreenText(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(display.c_str());
  if (impl_->display == nullptr) throw std::runtime_error("cannot open display " + display);
  impl_->screen = DefaultScreen(impl_->display);
  impl_->root = RootWindow(impl_->display, impl_->screen);
  // Each request waits for its answer: batched, the glyph uploads of a
  // redraw drew BadLength errors from Xvfb.
  XSynchronize(impl_->display, True);
}

// The connection is left open (it dies with its X server): Xft keeps
// per-connection state past XCloseDisplay, and a later connection that
// Xlib places at the same address inherits it and sends requests of the
// wrong extension numbers.
ScreenText::~ScreenText() = default;

std::pair<int, int> ScreenText::screen_size() const {
  return {DisplayWidth(impl_->display, impl_->screen), DisplayHeight(impl_->display, impl_->screen)};
}

void ScreenText::draw(const TextBox& box) {
  Display* d = impl_->display;
  XftFont* font = XftFontOpen(d, impl_->screen, XFT_FAMILY, XftTypeString, box.family.c_str(), XFT_PIXEL_SIZE,
                              XftTypeDouble, static_cast<double>(box.pixel_size), XFT_ANTIALIAS, XftTypeBool, True,
                              nullptr);
  if (font == nullptr) throw std::runtime_error("cannot open font " + box.family);
  Visual* visual = DefaultVisual(d, impl_->screen);
  Colormap colormap = DefaultColormap(d, impl_->screen);
  XftDraw* draw = XftDrawCreate(d, impl_->root, visual, colormap);
  const auto colour = [&](const Rgb& c) {
    XRenderColor rc{static_cast<unsigned short>(c.r * 257), static_cast<unsigned short>(c.g * 257),
                    static_cast<unsigned short>(c.b * 257), 0xFFFF};
    XftColor out;
    XftColorAllocValue(d, visual, colormap, &rc, &out);
    return out;
  };
  XftColor bg = colour(box.background);
  XftColor fg = colour(box.foreground);
  XftDrawRect(draw, &bg, box.x, box.y, static_cast<unsigned>(box.width), static_cast<unsigned>(box.height));
  const int line_height = font->ascent + font->descent;
  int baseline = box.y + line_height / 2 + font->ascent;
  for (const auto& line : box.lines) {
    XftDrawStringUtf8(draw, &fg, font, box.x + 8, baseline, reinterpret_cast<const FcChar8*>(line.data()),
                      static_cast<int>(line.size()));
    baseline += line_height * 3 / 2;
  }
  XftColorFree(d, visual, colormap, &bg);
  XftColorFree(d, visual, colormap, &fg);
  XftDrawDestroy(draw);
  XftFontClose(d, font);
  XSync(d, False);
}

}  // namespace vt::test
