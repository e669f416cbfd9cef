#include "bench/feed/blocks.h"

#include "bench/feed/proc_stats.h"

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

BlockCosts measure_blocks(const std::string& display, int x_server_pid, double scale, int quality, int frames,
                          int opencv_threads, const std::function<double()>& other_cpu_seconds) {
  const int default_threads = cv::getNumThreads();
  if (opencv_threads > 0) cv::setNumThreads(opencv_threads);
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
  const double other_before = other_cpu_seconds();
  const double x_before = process_cpu_seconds(x_server_pid);
  const double all_before = own_process_cpu_seconds();
  const auto wall_start = Clock::now();
  double stage_wall = 0;
  const auto tick = std::chrono::microseconds(16667);
  auto next = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const auto w0 = Clock::now();
    const double t0 = own_process_cpu_seconds();
    XShmGetImage(d, RootWindow(d, screen), image, 0, 0, AllPlanes);
    cv::Mat bgra(image->height, image->width, CV_8UC4, image->data, static_cast<size_t>(image->bytes_per_line));
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    const double t1 = own_process_cpu_seconds();
    cv::resize(bgr, small, scaled, 0, 0, cv::INTER_LINEAR);
    const double t2 = own_process_cpu_seconds();
    cv::imencode(".jpg", small, jpeg, params);
    const double t3 = own_process_cpu_seconds();
    stage_wall += seconds_since(w0);
    capture += t1 - t0;
    resize += t2 - t1;
    encode += t3 - t2;
    bytes += static_cast<double>(jpeg.size());
    next += tick;
    std::this_thread::sleep_until(next);
  }
  const double x_after = process_cpu_seconds(x_server_pid);
  const double all = own_process_cpu_seconds() - all_before;
  const double other = other_cpu_seconds() - other_before;
  // The painter's share of the stages: its CPU in proportion to their wall time.
  const double sum = capture + resize + encode;
  const double other_in_stages = other * stage_wall / std::max(1e-9, seconds_since(wall_start));
  const double keep = sum > 0 ? std::max(0.0, (sum - other_in_stages) / sum) : 1.0;

  if (opencv_threads > 0) cv::setNumThreads(default_threads);
  XShmDetach(d, &shm);
  XSync(d, False);
  image->data = nullptr;
  XDestroyImage(image);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);

  BlockCosts c;
  c.capture_ms = 1000 * capture * keep / frames;
  c.resize_ms = 1000 * resize * keep / frames;
  c.encode_ms = 1000 * encode * keep / frames;
  c.in_stages_ms = c.capture_ms + c.resize_ms + c.encode_ms;
  c.total_ms = 1000 * std::max(0.0, all - other) / frames;
  c.x_server_ms = 1000 * (x_after - x_before) / frames;
  c.jpeg_kib = bytes / frames / 1024;
  return c;
}

}  // namespace vt::bench
