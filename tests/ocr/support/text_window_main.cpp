// A window of text for the browser tests: an X client that shows lines of
// text with a real font in a window of its own above everything else, and
// redraws them whenever the X server asks. Prints "ready" once shown; runs
// until killed.
//
//   vt_ocr_text_window X Y WIDTH HEIGHT PIXEL_SIZE LINE...

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT PIXEL_SIZE LINE...\n", argv[0]);
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned w = static_cast<unsigned>(std::atoi(argv[3])), h = static_cast<unsigned>(std::atoi(argv[4]));
  const double size = std::atof(argv[5]);
  const std::vector<std::string> lines(argv + 6, argv + argc);

  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = WhitePixel(d, screen);
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  const Window win = XCreateWindow(d, RootWindow(d, screen), x, y, w, h, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(d, win);
  XftFont* font = XftFontOpen(d, screen, XFT_FAMILY, XftTypeString, "DejaVu Sans", XFT_PIXEL_SIZE, XftTypeDouble,
                              size, nullptr);
  if (font == nullptr) return 1;
  Visual* visual = DefaultVisual(d, screen);
  const Colormap colormap = DefaultColormap(d, screen);
  XftDraw* draw = XftDrawCreate(d, win, visual, colormap);
  XRenderColor black{0x1000, 0x1000, 0x1000, 0xFFFF};
  XftColor fg;
  XftColorAllocValue(d, visual, colormap, &black, &fg);
  bool announced = false;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != Expose || e.xexpose.count != 0) continue;
    const int line_height = font->ascent + font->descent;
    int baseline = line_height / 2 + font->ascent;
    for (const auto& line : lines) {
      XftDrawStringUtf8(draw, &fg, font, 10, baseline, reinterpret_cast<const FcChar8*>(line.data()),
                        static_cast<int>(line.size()));
      baseline += line_height * 3 / 2;
    }
    XFlush(d);
    if (!announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
  }
}
