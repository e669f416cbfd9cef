#pragma once

// Who holds the server's port, asked before a server is started and after
// one ended at once: the answer tells "port in use" from "a server already
// runs" from a real crash. Plain sockets and /proc; no Qt.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::launcher {

enum class PortState {
  free,            // a server could listen there now
  server_running,  // taken by a server of this program: it answers the health route
  other_program,   // taken by something else
};

struct PortCheck {
  PortState state = PortState::free;
  // The process listening there, when this user may see it.
  std::optional<pid_t> pid;
  std::string program;  // its name (/proc/<pid>/comm); empty when unknown
};

// Checks TCP `port` of every IPv4 interface as the server would take it.
// Blocks for at most about `answer_limit` (the health question to a program
// that holds the port but does not answer). Never throws.
PortCheck check_port(std::uint16_t port, std::chrono::milliseconds answer_limit = std::chrono::milliseconds(500));

// Whether `response` (a whole HTTP answer, status line first) is this
// program's health answer: 200 with a JSON object whose "status" is "ok".
bool is_health_answer(std::string_view response);

// The health answer's "consent" member (whether the PC must allow the remote
// control: "not_asked", "waiting", "allowed", "refused"); empty when absent.
std::string health_consent(std::string_view response);

}  // namespace vt::launcher
