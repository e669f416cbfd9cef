#pragma once

#include "server/server_state.h"

#include <memory>

namespace vt::server {

// Creates every process-wide object in start-up order and prints the
// gamepad and OCR lines. The optional gamepad and OCR engine fail softly;
// any other failure throws, and the process must end before it listens.
std::unique_ptr<ServerState> start_up(const std::filesystem::path& resource_dir);

}  // namespace vt::server
