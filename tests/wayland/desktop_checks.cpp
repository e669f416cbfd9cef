#include "tests/wayland/desktop_checks.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <xkbcommon/xkbcommon.h>

#include <regex>
#include <sstream>

namespace vt::test {

using namespace std::chrono_literals;

cv::Mat decode(const std::string& jpeg) {
  return cv::imdecode(cv::Mat(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data())),
                      cv::IMREAD_COLOR);
}

int changed_pixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff, gray, mask;
  cv::absdiff(a, b, diff);
  cv::cvtColor(diff, gray, cv::COLOR_BGR2GRAY);
  cv::threshold(gray, mask, 40, 255, cv::THRESH_BINARY);
  return cv::countNonZero(mask);
}

bool feed_changes(MjpegClient& viewer, const cv::Mat& before, int pixels, std::chrono::milliseconds timeout,
                  cv::Mat* seen) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto part = viewer.next_part(2s);
    if (!part) continue;
    cv::Mat img = decode(*part);
    if (img.empty() || img.size() != before.size()) continue;
    if (changed_pixels(before, img) > pixels) {
      if (seen != nullptr) *seen = img;
      return true;
    }
  }
  return false;
}

cv::Mat first_picture(MjpegClient& viewer, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (auto part = viewer.next_part(2s)) {
      cv::Mat img = decode(*part);
      if (!img.empty()) return img;
    }
  }
  return {};
}

ClientLog read_client_log(const std::string& out) {
  ClientLog log;
  static const std::regex motion(R"(motion time: \d+, x: ([-0-9.]+), y: ([-0-9.]+))");
  static const std::regex button(R"(button time: \d+, button: (\d+), state: (\w+))");
  static const std::regex key(R"(key key: \d+, unicode: (\d+), state: pressed)");
  std::istringstream lines(out);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, motion)) {
      log.motions.emplace_back(std::stod(m[1]), std::stod(m[2]));
    } else if (std::regex_search(line, m, button)) {
      log.buttons.push_back(m[1].str() + " " + m[2].str());
    } else if (std::regex_search(line, m, key)) {
      // The demo names the keysym; modifiers have no text.
      const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(std::stoul(m[1])));
      if (c != 0) log.typed.push_back(c);
    }
  }
  return log;
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    char buf[8];
    const int n = xkb_keysym_to_utf8(xkb_utf32_to_keysym(c), buf, sizeof buf);
    out += n > 1 ? std::string(buf, static_cast<std::size_t>(n - 1)) : "?";
  }
  return out;
}

void type_text(WsClient& ws, const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) n = 4; else if (lead >= 0xE0) n = 3; else if (lead >= 0xC0) n = 2;
    const std::string ch = text.substr(i, n);
    const std::string key = ch == " " ? "space" : ch;
    ws.send_text(R"({"type":"KeyDown","data":{"key":")" + key + R"("}})");
    ws.send_text(R"({"type":"KeyUp","data":{"key":")" + key + R"("}})");
    i += n;
  }
}

std::vector<std::string> event_demo_command() {
  return {"stdbuf", "-oL", "weston-eventdemo", "--log-key", "--log-button", "--log-motion", "--width=1200", "--height=640"};
}

}  // namespace vt::test
