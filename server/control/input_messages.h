#pragma once

#include "server/control/malformed_message.h"
#include "server/state/devices.h"
#include "server/state/feed_settings.h"
#include "server/state/ocr_settings.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace vt::server {

// What control messages act on: the input devices they drive and the feed
// and OCR settings they write. Each handler reaches only its own part.
struct ControlTargets {
  Devices& devices;
  FeedSettings& feed;
  OcrSettings& ocr;
};

// Handles one decoded control message, on the event-loop thread: injects
// pointer and key input, drives the virtual gamepad, writes the stream and
// OCR settings, and writes its log lines to `log`. Unknown or missing types
// are ignored.
//
// Throws MalformedMessage as its header describes, and whatever a platform
// call throws (std::runtime_error). What the message changed before the failure
// stays changed; its log line is not written.
void process_input(const ControlTargets& targets, const nlohmann::json& message, std::ostream& log = std::cout);

}  // namespace vt::server
