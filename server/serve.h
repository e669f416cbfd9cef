#pragma once

#include "server/server_state.h"

#include <cstdint>

namespace vt::server {

constexpr std::uint16_t PORT = 8000;

struct ServeOptions {
  bool http_log = false;  // one line per request on standard output
};

// Listens on all IPv4 interfaces at PORT and serves until SIGINT or SIGTERM.
// Throws std::system_error when the port cannot be bound.
void serve(ServerState& state, const ServeOptions& options);

}  // namespace vt::server
