#pragma once

// What the Wayland tests look at: pictures of the feed, and what a Wayland
// client (weston-eventdemo) logged of the input it received.

#include "tests/support/child_process.h"
#include "tests/support/net_client.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt::test {

cv::Mat decode(const std::string& jpeg);

// Pixels that differ clearly between two pictures of one size.
int changed_pixels(const cv::Mat& a, const cv::Mat& b);

// Waits for a picture of the feed that differs from `before` in more than
// `pixels` pixels.
bool feed_changes(MjpegClient& viewer, const cv::Mat& before, int pixels, std::chrono::milliseconds timeout,
                  cv::Mat* seen = nullptr);

// How many times of `times` in a row the feed changed in more than
// `pixels` pixels from the picture before, starting from `first`, each
// within `timeout`: a moving client's picture changes every time.
int successive_changes(MjpegClient& viewer, const cv::Mat& first, int times, int pixels,
                       std::chrono::milliseconds timeout);

// The first picture of the feed within `timeout`; empty when none came.
cv::Mat first_picture(MjpegClient& viewer, std::chrono::milliseconds timeout);

// What is wrong with the feed of a moving client on a monitor of `width` by
// `height` (a first picture within `timeout`, the feed's scale of the
// monitor's size, and three changes in a row); empty when nothing is.
std::string moving_feed_problem(int width, int height, std::chrono::milliseconds timeout);

// What the server's start-up line "Input: ..." in `out` says; empty when
// there is none.
std::string input_line(const std::string& out);

// Whether such a line says that the input goes through uinput, or why it
// cannot here (a /dev/uinput that the machine lacks or denies).
bool uinput_or_why(const std::string& input);

// What weston-eventdemo logged: its pointer motions, button presses and the
// text of its key presses (keysyms read as a client's text field reads them).
struct ClientLog {
  std::vector<std::pair<double, double>> motions;
  std::vector<std::string> buttons;  // "272 pressed"
  std::u32string typed;
};

ClientLog read_client_log(const std::string& out);

// What `client` logged once it typed at least `typed` characters and
// pressed or released `buttons` times, or when `timeout` ran out.
ClientLog wait_for_client_log(const ChildProcess& client, std::size_t typed, std::size_t buttons,
                              std::chrono::milliseconds timeout);

// Opens a viewer, waits for the feed's first picture, calls `open` (which
// may start the client) and waits until the feed shows a window of most of
// the monitor (a change in more than 10000 pixels); false when it did not.
bool feed_shows_window(const std::function<void()>& open, std::chrono::milliseconds timeout);

// The "Pointer" messages of the next `timeout` until one satisfies `done`;
// the last one seen, if any.
std::optional<nlohmann::json> pointer_until(WsClient& ws, const std::function<bool(const nlohmann::json&)>& done,
                                            std::chrono::milliseconds timeout);

// Whether a "Pointer" message's fractions name pixel (x, y) of a monitor of
// `width` by `height`, within a pixel.
bool at_pixel(const nlohmann::json& data, int x, int y, int width, int height);

// UTF-8 of `text`, for readable comparisons.
std::string utf8(const std::u32string& text);

// Sends a key as the page does: down, then up, for each character, with
// `pause` after each, as a person types.
void type_text(WsClient& ws, const std::string& text, std::chrono::milliseconds pause = {});

// What the input tests send: the pointer to the monitor's middle, a move
// by (7, 3), a left click, `text` typed (with `pause` after each
// character) and Enter.
void send_pointer_and_text(WsClient& ws, const std::string& text, std::chrono::milliseconds pause = {});

// The weston-eventdemo command line of a window nearly as large as a monitor
// of 1280 by 720, so that the monitor's middle is the window's.
std::vector<std::string> event_demo_command();

}  // namespace vt::test
