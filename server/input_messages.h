#pragma once

#include "server/state.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <stdexcept>

namespace vt::server {

// A control message that cannot be handled as sent: not an object, a `data`
// that is not an object, a field whose conversion fails, a key that is not a
// string, a pointer target that is not a finite pixel. Its connection ends.
class MalformedMessage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Handles one decoded control message, on the event-loop thread: injects
// pointer and key input, drives the virtual gamepad, writes the stream and
// OCR settings, and writes its log lines to `log`. Unknown or missing types
// are ignored.
//
// Throws MalformedMessage as described above, and whatever a platform call
// throws (std::runtime_error). What the message changed before the failure
// stays changed; its log line is not written.
void process_input(ServerState& state, const nlohmann::json& message, std::ostream& log = std::cout);

}  // namespace vt::server
