/*
 * Helpers for desktop tests that check the server from outside. One group decodes the MJPEG feed
 * and decides by counting changed pixels whether the picture moved or a window appeared. Another
 * sends pointer and key messages over a WebSocket and reads the Pointer messages that come back.
 * The last parses what weston-eventdemo prints, so that a test can compare the input sent with the
 * input a real client received. The waiting helpers poll until a deadline and report what they got
 * instead of failing the test themselves.
 */
#include "tests/wayland/desktop_checks.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <xkbcommon/xkbcommon.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <thread>

namespace vt::test {

using namespace std::chrono_literals;

cv::Mat decode(const std::string& jpeg) {
  // The bytes are wrapped as a one-row matrix without a copy; the const_cast only satisfies the
  // constructor, as imdecode just reads them. Data that cannot be decoded gives an empty Mat,
  // which callers must check for.
  return cv::imdecode(cv::Mat(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data())),
                      cv::IMREAD_COLOR);
}

int changed_pixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff, gray, mask;
  cv::absdiff(a, b, diff);
  cv::cvtColor(diff, gray, cv::COLOR_BGR2GRAY);
  // A pixel counts when its weighted grey difference is above 40, which hides JPEG noise. The
  // weights matter: black to white gives 255, but black to pure blue only about 29, which is not
  // counted.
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
    // absdiff throws on pictures of different sizes, so a broken or resized one is passed over.
    if (img.empty() || img.size() != before.size()) continue;
    // Every picture is compared with the same starting one, so a slow change adds up until it
    // passes the limit.
    if (changed_pixels(before, img) > pixels) {
      if (seen != nullptr) *seen = img;
      return true;
    }
  }
  return false;
}

int successive_changes(MjpegClient& viewer, const cv::Mat& first, int times, int pixels,
                       std::chrono::milliseconds timeout) {
  cv::Mat before = first;
  int changes = 0;
  // Each change is measured against the picture that showed the one before, so a single lasting
  // change counts once. The timeout applies to each change, so the whole call may take times as
  // long as that.
  for (; changes < times; ++changes) {
    cv::Mat next;
    if (!feed_changes(viewer, before, pixels, timeout, &next)) break;
    before = next;
  }
  return changes;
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

// An empty string means that the feed is fine. The expected size uses integer division after the
// multiplication: a monitor of 1366 gives 5464 / 5 = 1092.
std::string moving_feed_problem(int width, int height, std::chrono::milliseconds timeout) {
  MjpegClient viewer;
  const cv::Mat first = first_picture(viewer, timeout);
  if (first.empty()) return "no picture came";
  // The feed sends four fifths of the monitor's size.
  if (first.cols != width * 4 / 5 || first.rows != height * 4 / 5) {
    return "a picture of " + std::to_string(first.cols) + "x" + std::to_string(first.rows) + " for a monitor of " +
           std::to_string(width) + "x" + std::to_string(height);
  }
  const int changes = successive_changes(viewer, first, 3, 500, 5s);
  if (changes != 3) return "the picture changed " + std::to_string(changes) + " times of 3 in a row";
  return {};
}

std::string input_line(const std::string& out) {
  std::smatch m;
  // The closing newline is required, so a line still being written is not taken for a complete
  // one.
  static const std::regex line("(?:^|\n)Input: ([^\n]*)\n");
  return std::regex_search(out, m, line) ? m[1].str() : std::string();
}

bool uinput_or_why(const std::string& input) {
  return input.rfind("uinput", 0) == 0 || input.find("/dev/uinput") != std::string::npos;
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

ClientLog wait_for_client_log(const ChildProcess& client, std::size_t typed, std::size_t buttons,
                              std::chrono::milliseconds timeout) {
  ClientLog log;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // The whole output is parsed afresh each round. On a timeout the latest log is returned as it
    // is, so the caller has to check its contents; motions are not waited for.
    log = read_client_log(client.output());
    if (log.typed.size() >= typed && log.buttons.size() >= buttons) break;
    std::this_thread::sleep_for(100ms);
  }
  return log;
}

bool feed_shows_window(const std::function<void()>& open, std::chrono::milliseconds timeout) {
  MjpegClient viewer;
  // The reference picture must be taken before open() runs, or the window could already be in it
  // and no change would be seen.
  const cv::Mat empty = first_picture(viewer, timeout);
  if (empty.empty()) return false;
  open();
  return feed_changes(viewer, empty, 10000, timeout);
}

std::optional<nlohmann::json> pointer_until(WsClient& ws, const std::function<bool(const nlohmann::json&)>& done,
                                            std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::optional<nlohmann::json> last;
  while (std::chrono::steady_clock::now() < until) {
    const auto text =
        ws.read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!text) break;
    // With exceptions turned off, invalid JSON gives a discarded value, which is not an object and
    // is skipped like other messages.
    const auto message = nlohmann::json::parse(*text, nullptr, false);
    if (!message.is_object() || message.value("type", "") != "Pointer") continue;
    last = message["data"];
    if (done(*last)) break;
  }
  // This may be a position that never satisfied done, so the caller has to test it again.
  return last;
}

bool at_pixel(const nlohmann::json& data, int x, int y, int width, int height) {
  // The message holds fractions of the screen: 0.5 of a width of 1280 is pixel 640, and anything
  // from 639 to 641 is accepted.
  return std::abs(data["x"].get<double>() * width - x) <= 1.0 && std::abs(data["y"].get<double>() * height - y) <= 1.0;
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    char buf[8];
    const int n = xkb_keysym_to_utf8(xkb_utf32_to_keysym(c), buf, sizeof buf);
    // The returned length includes the terminating NUL, so "é" gives 3 for its two bytes. Zero or
    // less means that there is no text.
    out += n > 1 ? std::string(buf, static_cast<std::size_t>(n - 1)) : "?";
  }
  return out;
}

void type_text(WsClient& ws, const std::string& text, std::chrono::milliseconds pause) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the UTF-8 character, so "é" (0xC3 0xA9) goes out as one
    // key of two bytes.
    if (lead >= 0xF0) n = 4; else if (lead >= 0xE0) n = 3; else if (lead >= 0xC0) n = 2;
    const std::string ch = text.substr(i, n);
    const std::string key = ch == " " ? "space" : ch;
    // The key is not escaped, so the text must not contain a double quote or a backslash.
    ws.send_text(R"({"type":"KeyDown","data":{"key":")" + key + R"("}})");
    ws.send_text(R"({"type":"KeyUp","data":{"key":")" + key + R"("}})");
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    i += n;
  }
}

void send_pointer_and_text(WsClient& ws, const std::string& text, std::chrono::milliseconds pause) {
  ws.send_text(R"({"type":"MousePos","data":{"x":0.5,"y":0.5}})");
  ws.send_text(R"({"type":"MouseMove","data":{"dx":7,"dy":3}})");
  ws.send_text(R"({"type":"MouseDown","data":{"button":"left"}})");
  ws.send_text(R"({"type":"MouseUp","data":{"button":"left"}})");
  type_text(ws, text, pause);
  ws.send_text(R"({"type":"KeyDown","data":{"key":"enter"}})");
  ws.send_text(R"({"type":"KeyUp","data":{"key":"enter"}})");
}

std::vector<std::string> event_demo_command() {
  // Output into a pipe is normally held back in blocks; stdbuf -oL makes the demo write line by
  // line, so wait_for_client_log sees events as they happen.
  return {"stdbuf", "-oL", "weston-eventdemo", "--log-key", "--log-button", "--log-motion", "--width=1200", "--height=640"};
}

}  // namespace vt::test
