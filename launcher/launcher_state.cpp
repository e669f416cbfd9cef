#include "launcher/launcher_state.h"

#include <array>

namespace vt::launcher {
namespace {

struct Transition {
  State from;
  Event event;
  State to;
};

// Every move the window makes. START is enabled in Offline and the two
// Crashed and Failed states only, STOP in Online only; a close request is
// taken in every state and ends the server first where there is one.
constexpr std::array kTransitions = {
    Transition{State::Offline, Event::SpawnSucceeded, State::Starting},
    Transition{State::Offline, Event::SpawnFailed, State::Failed},
    Transition{State::CrashedAtStart, Event::SpawnSucceeded, State::Starting},
    Transition{State::CrashedAtStart, Event::SpawnFailed, State::Failed},
    Transition{State::CrashedLater, Event::SpawnSucceeded, State::Starting},
    Transition{State::CrashedLater, Event::SpawnFailed, State::Failed},
    Transition{State::Failed, Event::SpawnSucceeded, State::Starting},
    Transition{State::Failed, Event::SpawnFailed, State::Failed},
    Transition{State::PortInUse, Event::SpawnSucceeded, State::Starting},
    Transition{State::PortInUse, Event::SpawnFailed, State::Failed},
    Transition{State::AlreadyRunning, Event::SpawnSucceeded, State::Starting},
    Transition{State::AlreadyRunning, Event::SpawnFailed, State::Failed},
    // START finds the port taken and starts nothing.
    Transition{State::Offline, Event::PortTaken, State::PortInUse},
    Transition{State::CrashedAtStart, Event::PortTaken, State::PortInUse},
    Transition{State::CrashedLater, Event::PortTaken, State::PortInUse},
    Transition{State::Failed, Event::PortTaken, State::PortInUse},
    Transition{State::PortInUse, Event::PortTaken, State::PortInUse},
    Transition{State::AlreadyRunning, Event::PortTaken, State::PortInUse},
    Transition{State::Offline, Event::ServerRunning, State::AlreadyRunning},
    Transition{State::CrashedAtStart, Event::ServerRunning, State::AlreadyRunning},
    Transition{State::CrashedLater, Event::ServerRunning, State::AlreadyRunning},
    Transition{State::Failed, Event::ServerRunning, State::AlreadyRunning},
    Transition{State::PortInUse, Event::ServerRunning, State::AlreadyRunning},
    Transition{State::AlreadyRunning, Event::ServerRunning, State::AlreadyRunning},
    // The start verification finds the new server ended, and the port taken.
    Transition{State::Starting, Event::PortTaken, State::PortInUse},
    Transition{State::Starting, Event::ServerRunning, State::AlreadyRunning},
    Transition{State::Starting, Event::VerifyFoundEnded, State::CrashedAtStart},
    Transition{State::Starting, Event::VerifyFoundRunning, State::Online},
    Transition{State::Online, Event::PollFoundEnded, State::CrashedLater},
    Transition{State::Online, Event::StopClicked, State::Stopping},
    Transition{State::Stopping, Event::ServerGone, State::Offline},
    Transition{State::Offline, Event::CloseRequested, State::Closed},
    Transition{State::CrashedAtStart, Event::CloseRequested, State::Closed},
    Transition{State::CrashedLater, Event::CloseRequested, State::Closed},
    Transition{State::Failed, Event::CloseRequested, State::Closed},
    Transition{State::PortInUse, Event::CloseRequested, State::Closed},
    Transition{State::AlreadyRunning, Event::CloseRequested, State::Closed},
    Transition{State::Starting, Event::CloseRequested, State::Closing},
    Transition{State::Online, Event::CloseRequested, State::Closing},
    Transition{State::Stopping, Event::CloseRequested, State::Closing},
    Transition{State::Closing, Event::ServerGone, State::Closed},
};

constexpr const char* Palette::*kDanger = &Palette::danger;
constexpr const char* Palette::*kWarning = &Palette::warning;
constexpr const char* Palette::*kSuccess = &Palette::success;

// In State order.
const std::array<StateLook, 11> kLooks = {{
    /* Offline */ {"status_offline", "sub_press_start", kDanger, true, false, false, false},
    /* Starting */ {"status_starting", "sub_initializing", kWarning, false, false, false, false},
    /* Online */ {"status_online", "sub_streaming", kSuccess, false, true, true, true},
    /* CrashedAtStart */ {"status_crashed", "sub_crashed", kDanger, true, false, false, false},
    /* CrashedLater */ {"status_crashed", "sub_crashed", kWarning, true, false, false, false},
    /* Failed */ {"status_failed", "sub_failed", kDanger, true, false, false, false},
    /* PortInUse */ {"status_port_in_use", "sub_port_in_use_unknown", kDanger, true, false, false, false},
    /* AlreadyRunning */ {"status_already_running", "sub_already_running", kWarning, true, false, false, false},
    /* Stopping */ {{}, {}, nullptr, false, false, std::nullopt, std::nullopt},
    /* Closing */ {{}, {}, nullptr, false, false, std::nullopt, std::nullopt},
    /* Closed */ {{}, {}, nullptr, false, false, std::nullopt, std::nullopt},
}};

}  // namespace

std::string_view name_of(State state) {
  switch (state) {
    case State::Offline: return "Offline";
    case State::Starting: return "Starting";
    case State::Online: return "Online";
    case State::CrashedAtStart: return "CrashedAtStart";
    case State::CrashedLater: return "CrashedLater";
    case State::Failed: return "Failed";
    case State::PortInUse: return "PortInUse";
    case State::AlreadyRunning: return "AlreadyRunning";
    case State::Stopping: return "Stopping";
    case State::Closing: return "Closing";
    case State::Closed: return "Closed";
  }
  return "?";
}

std::string_view name_of(Event event) {
  switch (event) {
    case Event::SpawnSucceeded: return "SpawnSucceeded";
    case Event::SpawnFailed: return "SpawnFailed";
    case Event::VerifyFoundEnded: return "VerifyFoundEnded";
    case Event::VerifyFoundRunning: return "VerifyFoundRunning";
    case Event::PollFoundEnded: return "PollFoundEnded";
    case Event::PortTaken: return "PortTaken";
    case Event::ServerRunning: return "ServerRunning";
    case Event::StopClicked: return "StopClicked";
    case Event::CloseRequested: return "CloseRequested";
    case Event::ServerGone: return "ServerGone";
  }
  return "?";
}

std::optional<State> next_state(State from, Event event) {
  for (const Transition& t : kTransitions) {
    if (t.from == from && t.event == event) return t.to;
  }
  return std::nullopt;
}

bool has_process(State state) {
  return state == State::Starting || state == State::Online || state == State::Stopping || state == State::Closing;
}

const StateLook& look_of(State state) { return kLooks[static_cast<std::size_t>(state)]; }

}  // namespace vt::launcher
