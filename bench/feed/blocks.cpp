#include "bench/feed/blocks.h"

#include "bench/support/proc_stats.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

// Xlib last: its macros (Status, None) break OpenCV's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace vt::bench {

BlockCosts measure_blocks(const std::string& display, int x_server_pid, double scale, int quality, int frames) {
  // OpenCV's own pool would count its idle spinning as work, or hide work on
  // other threads: one thread, as in the server.
  const int default_threads = cv::getNumThreads();
  cv::setNumThreads(1);
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) throw std::runtime_error("cannot open display " + display);
  const int screen = DefaultScreen(d);
  const int width = DisplayWidth(d, screen);
  const int height = DisplayHeight(d, screen);
  XShmSegmentInfo shm{};
  XImage* image =
      XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm, width, height);
  if (image == nullptr) throw std::runtime_error("XShmCreateImage failed");
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);

  const cv::Size scaled(static_cast<int>(std::trunc(width * scale)), static_cast<int>(std::trunc(height * scale)));
  const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, quality};
  cv::Mat bgr;
  cv::Mat small;
  std::vector<unsigned char> jpeg;
  double capture = 0;
  double resize = 0;
  double encode = 0;
  double bytes = 0;
  const double x_before = process_cpu_seconds(x_server_pid);
  const double all_before = own_thread_cpu_seconds();
  const auto tick = std::chrono::microseconds(16667);
  auto next = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const double t0 = own_thread_cpu_seconds();
    XShmGetImage(d, RootWindow(d, screen), image, 0, 0, AllPlanes);
    cv::Mat bgra(image->height, image->width, CV_8UC4, image->data, static_cast<size_t>(image->bytes_per_line));
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    const double t1 = own_thread_cpu_seconds();
    cv::resize(bgr, small, scaled, 0, 0, cv::INTER_LINEAR);
    const double t2 = own_thread_cpu_seconds();
    cv::imencode(".jpg", small, jpeg, params);
    const double t3 = own_thread_cpu_seconds();
    capture += t1 - t0;
    resize += t2 - t1;
    encode += t3 - t2;
    bytes += static_cast<double>(jpeg.size());
    next += tick;
    std::this_thread::sleep_until(next);
  }
  const double x_after = process_cpu_seconds(x_server_pid);
  const double all = own_thread_cpu_seconds() - all_before;
  cv::setNumThreads(default_threads);
  XShmDetach(d, &shm);
  XSync(d, False);
  image->data = nullptr;
  XDestroyImage(image);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);

  BlockCosts c;
  c.capture_ms = 1000 * capture / frames;
  c.resize_ms = 1000 * resize / frames;
  c.encode_ms = 1000 * encode / frames;
  c.in_stages_ms = c.capture_ms + c.resize_ms + c.encode_ms;
  c.total_ms = 1000 * all / frames;
  c.x_server_ms = 1000 * (x_after - x_before) / frames;
  c.jpeg_kib = bytes / frames / 1024;
  return c;
}

}  // namespace vt::bench
