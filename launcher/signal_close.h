#pragma once

// Turns SIGINT, SIGTERM and SIGHUP sent to the launcher process into a close
// request of the launcher window, handled on the UI thread. Without this a
// terminal's Ctrl+C would end the launcher and leave the server running, as
// the server sits in a process group of its own.

#include <memory>

class QSocketNotifier;

namespace vt::launcher {

class CloseOnTerminationSignals {
 public:
  CloseOnTerminationSignals();
  ~CloseOnTerminationSignals();
  CloseOnTerminationSignals(const CloseOnTerminationSignals&) = delete;
  CloseOnTerminationSignals& operator=(const CloseOnTerminationSignals&) = delete;

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace vt::launcher
