#pragma once

// The states of the launcher window and the events that move it between them.
// One table says where each event leads; another says what the window shows
// in each state. Nothing here touches Qt or the server process.

#include "launcher/theme.h"

#include <optional>
#include <string_view>

namespace vt::launcher {

enum class State {
  Offline,
  Starting,
  Online,
  CrashedAtStart,  // found ended by the start verification
  CrashedLater,    // found ended by the liveness poll
  Failed,          // the spawn failed
  PortInUse,       // another program holds the port (found at START or by the start verification)
  AlreadyRunning,  // a server of this program already answers on the port
  Stopping,        // STOP was clicked; the server is being ended
  Closing,         // the window was asked to close; the server is being ended
  Closed,          // the window is gone
};

enum class Event {
  SpawnSucceeded,        // click on START
  SpawnFailed,           // click on START
  VerifyFoundEnded,      // start verification, 1500 ms after START
  VerifyFoundRunning,    // start verification
  PollFoundEnded,        // liveness poll
  PortTaken,             // START, or the start verification of a server that ended, found another program on the port
  ServerRunning,         // the same, and it is a server of this program
  StopClicked,
  CloseRequested,
  ServerGone,            // the stop sequence is over
};

std::string_view name_of(State state);
std::string_view name_of(Event event);

// Where `event` leads from `from`; nothing when it does not apply there (a
// click on a disabled button, a close while already closing).
std::optional<State> next_state(State from, Event event);

// Whether a state has a server process, running or being ended.
bool has_process(State state);

// What the window shows in a state. Empty keys leave the status as it was:
// while the server is being ended the window goes on showing what it showed
// when STOP or the close was asked for, with both buttons disabled.
struct StateLook {
  std::string_view status_key;
  std::string_view sub_key;
  const char* Palette::*colour = nullptr;
  bool start_enabled = false;
  bool stop_enabled = false;
  std::optional<bool> url_row;         // nothing: as it was
  std::optional<bool> server_running;  // nothing: as it was
};

const StateLook& look_of(State state);

}  // namespace vt::launcher
