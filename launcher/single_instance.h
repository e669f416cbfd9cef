#pragma once

// One launcher window per user and network: a second launcher started while
// one runs asks that one to come forward and ends, so that no second server
// is started against the same port.
//
// The meeting point is an abstract local socket named after the user. Such
// names live in the network namespace, as port 8000 does: where a second
// server could listen (another namespace), a second launcher may run too.
// It leaves nothing on disk for a crashed launcher to leave behind. A socket
// under that name that belongs to another user is not trusted; the launcher
// then runs as if alone.

#include <QObject>

#include <functional>
#include <memory>

class QLocalServer;

namespace vt::launcher {

class SingleInstance : public QObject {
 public:
  // UI thread. Asks a launcher already running to come forward; true when one
  // took the request, and this launcher should end.
  static bool hand_over_to_running();

  // Takes the name; `come_forward` runs on the UI thread each time a later
  // launcher asks. When the name cannot be taken the launcher runs alone
  // without it.
  explicit SingleInstance(std::function<void()> come_forward);
  ~SingleInstance() override;

 private:
  std::unique_ptr<QLocalServer> server_;
  std::function<void()> come_forward_;
};

}  // namespace vt::launcher
