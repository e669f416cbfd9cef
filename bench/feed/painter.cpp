#include "bench/feed/painter.h"

#include <pthread.h>
#include <time.h>

#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

// Xlib last: its macros (Status, None) break OpenCV's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vt::bench {

struct Painter::X {
  Display* d = nullptr;
  Window root = 0;
  GC gc = nullptr;
  Visual* visual = nullptr;
  int depth = 0;
};

namespace {

// Puts a BGR picture at (x, y) of the root window; blocks until the X server
// has handled it.
void put_bgr(Display* d, Window root, GC gc, Visual* visual, int depth, const cv::Mat& bgr, int x, int y) {
  cv::Mat bgra;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  XImage* img = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, reinterpret_cast<char*>(bgra.data),
                             static_cast<unsigned>(bgra.cols), static_cast<unsigned>(bgra.rows), 32,
                             static_cast<int>(bgra.step[0]));
  if (img == nullptr) throw std::runtime_error("XCreateImage failed");
  XPutImage(d, root, gc, img, 0, 0, x, y, static_cast<unsigned>(bgra.cols), static_cast<unsigned>(bgra.rows));
  img->data = nullptr;  // owned by bgra
  XDestroyImage(img);
  XSync(d, False);
}

int block_centre_level(const cv::Mat& grey, double sx, double sy) {
  const int cx = static_cast<int>(sx);
  const int cy = static_cast<int>(sy);
  if (cx < 1 || cy < 1 || cx + 1 >= grey.cols || cy + 1 >= grey.rows) return -1;
  int sum = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) sum += grey.at<unsigned char>(cy + dy, cx + dx);
  }
  return sum / 9;
}

}  // namespace

std::optional<std::uint16_t> read_patch_code(const cv::Mat& grey, int screen_width) {
  const double f = static_cast<double>(grey.cols) / screen_width;
  const double cy = (Patch::y + Patch::height / 2.0) * f;
  std::uint16_t code = 0;
  for (int i = 0; i < Patch::bits; ++i) {
    const double cx = (Patch::x + Patch::clock_width + i * Patch::bit_width + Patch::bit_width / 2.0) * f;
    const int level = block_centre_level(grey, cx, cy);
    if (level < 0 || (level > 70 && level < 185)) return std::nullopt;
    if (level >= 185) code = static_cast<std::uint16_t>(code | (1u << (Patch::bits - 1 - i)));
  }
  return code;
}

Painter::Painter(const std::string& display, const cv::Mat& desktop_bgr) : x_(std::make_unique<X>()) {
  x_->d = XOpenDisplay(display.c_str());
  if (x_->d == nullptr) throw std::runtime_error("painter cannot open display " + display);
  const int screen = DefaultScreen(x_->d);
  x_->root = RootWindow(x_->d, screen);
  x_->gc = XCreateGC(x_->d, x_->root, 0, nullptr);
  x_->visual = DefaultVisual(x_->d, screen);
  x_->depth = DefaultDepth(x_->d, screen);
  XSetSubwindowMode(x_->d, x_->gc, IncludeInferiors);
  put_bgr(x_->d, x_->root, x_->gc, x_->visual, x_->depth, desktop_bgr, 0, 0);
  paint_patch(0);
  thread_ = std::thread([this] { run(); });
}

Painter::~Painter() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  XFreeGC(x_->d, x_->gc);
  XCloseDisplay(x_->d);
}

void Painter::set_mode(Mode mode, std::chrono::microseconds period) {
  {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    period_ = period;
  }
  changed_.notify_all();
}

std::optional<Clock::time_point> Painter::painted_at(std::uint16_t code) const {
  const std::int64_t ns = painted_ns_[code].load(std::memory_order_acquire);
  if (ns == 0) return std::nullopt;
  return start_ + std::chrono::nanoseconds(ns);
}

double Painter::thread_cpu_seconds() const {
  clockid_t id;
  if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Painter::run() {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> sparse_ms(100, 200);
  std::uint16_t code = 0;
  auto next = Clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (quit_) return;
    if (mode_ == Mode::still) {
      changed_.wait(lock);
      next = Clock::now();
      continue;
    }
    const Mode mode = mode_;
    const auto period = period_;
    lock.unlock();
    code = static_cast<std::uint16_t>(code + 1 == 0 ? 1 : code + 1);
    paint_patch(code);
    next += mode == Mode::steady ? period : std::chrono::microseconds(sparse_ms(random) * 1000);
    const auto now = Clock::now();
    if (next < now) next = now;  // a late paint does not make the next ones come faster
    lock.lock();
    changed_.wait_until(lock, next, [&] { return quit_ || mode_ != mode; });
  }
}

void Painter::paint_patch(std::uint16_t code) {
  cv::Mat patch(Patch::height, Patch::width, CV_8UC3, cv::Scalar(48, 40, 32));
  const double t = seconds_since(start_);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%06.3f", static_cast<int>(t / 60), t - 60 * static_cast<int>(t / 60));
  cv::putText(patch, text, cv::Point(8, 28), cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(240, 240, 240), 2, cv::LINE_AA);
  for (int i = 0; i < Patch::bits; ++i) {
    const bool one = (code >> (Patch::bits - 1 - i)) & 1u;
    cv::rectangle(patch, cv::Rect(Patch::clock_width + i * Patch::bit_width, 0, Patch::bit_width, Patch::height),
                  one ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0), cv::FILLED);
  }
  painted_ns_[code].store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count(),
                          std::memory_order_release);
  put_bgr(x_->d, x_->root, x_->gc, x_->visual, x_->depth, patch, Patch::x, Patch::y);
  paints_.fetch_add(1);
}

}  // namespace vt::bench
