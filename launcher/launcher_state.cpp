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
    Transition{State::Starting, Event::VerifyFoundEnded, State::CrashedAtStart},
    Transition{State::Starting, Event::VerifyFoundRunning, State::Online},
    Transition{State::Online, Event::PollFoundEnded, State::CrashedLater},
    Transition{State::Online, Event::StopClicked, State::Stopping},
    Transition{State::Stopping, Event::ServerGone, State::Offline},
    Transition{State::Offline, Event::CloseRequested, State::Closed},
    Transition{State::CrashedAtStart, Event::CloseRequested, State::Closed},
    Transition{State::CrashedLater, Event::CloseRequested, State::Closed},
    Transition{State::Failed, Event::CloseRequested, State::Closed},
    Transition{State::Starting, Event::CloseRequested, State::Closing},
    Transition{State::Online, Event::CloseRequested, State::Closing},
    Transition{State::Stopping, Event::CloseRequested, State::Closing},
    Transition{State::Closing, Event::ServerGone, State::Closed},
};

constexpr const char* Palette::*kDanger = &Palette::danger;
constexpr const char* Palette::*kWarning = &Palette::warning;
constexpr const char* Palette::*kSuccess = &Palette::success;

// In State order.
const std::array<StateLook, 9> kLooks = {{
    /* Offline */ {"status_offline", "sub_press_start", kDanger, true, false, false, false},
    /* Starting */ {"status_starting", "sub_initializing", kWarning, false, false, false, false},
    /* Online */ {"status_online", "sub_streaming", kSuccess, false, true, true, true},
    /* CrashedAtStart */ {"status_crashed", "sub_crashed", kDanger, true, false, false, false},
    /* CrashedLater */ {"status_crashed", "sub_crashed", kWarning, true, false, false, false},
    /* Failed */ {"status_failed", "sub_failed", kDanger, true, false, false, false},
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
