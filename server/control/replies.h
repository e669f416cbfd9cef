#pragma once

#include "server/state/devices.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <iostream>
#include <string>

namespace vt::server {

// What the answered messages need of their connection.
struct ReplyChannel {
  // Queues one text message to the client. Event-loop thread only.
  std::function<void(std::string)> send;
  // Runs `f` on the event-loop thread while the connection lasts; after it
  // ended, drops it. Any thread.
  std::function<void(std::function<void()>)> post;
};

// Longest wait for the program that holds the PC's clipboard.
constexpr std::chrono::milliseconds CLIPBOARD_READ_TIMEOUT{1000};

// Handles the control messages that the server answers, on the event-loop
// thread, and returns true; false for every other message (process_input's):
//   "Ping" {t}             answered at once: "Pong" {t} (t as sent, when a number);
//   "SetClipboard" {text}  the PC's clipboard takes the text: "Clipboard" {op "set", ok[, error]};
//   "GetClipboard"         the PC's clipboard text: "Clipboard" {op "get", ok, text | error}.
// A clipboard message with fields that cannot be used is answered with ok
// false and the reason; it ends nothing. Clipboard answers come later,
// through `channel.post`. Clipboard text is never logged, only its size.
// Uses the clipboard of `devices`.
bool answer_input(Devices& devices, const nlohmann::json& message, const ReplyChannel& channel,
                  std::ostream& log = std::cout);

}  // namespace vt::server
