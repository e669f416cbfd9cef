#pragma once

#include "platform/pointer_watcher.h"
#include "server/control_channel/outbox.h"
#include "server/state/devices.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt::server {

// How often the page hears of the pointer at most.
constexpr int POINTER_MESSAGES_PER_SECOND = 30;

// "Pointer" {x, y, visible, shape} for `s`; fractions rounded to a millionth.
std::string pointer_message(const platform::PointerState& s);

// One pointer watcher for every control connection: it runs while at least
// one connection listens, and each listener gets the newest state as its
// latest message (so a slow reader skips states rather than queueing them).
// Event-loop thread only; the watcher's calls are posted to `loop`.
class PointerFanout : public std::enable_shared_from_this<PointerFanout> {
 public:
  PointerFanout(platform::PointerWatcher& watcher, boost::asio::any_io_executor loop);
  ~PointerFanout();
  PointerFanout(const PointerFanout&) = delete;
  PointerFanout& operator=(const PointerFanout&) = delete;

  // Sends the state known now at once, and every change from then on until
  // unsubscribe (or `outbox` has gone).
  void subscribe(const std::shared_ptr<Outbox>& outbox);
  void unsubscribe(const Outbox* outbox);

 private:
  void on_state(const platform::PointerState& s);
  void prune();

  platform::PointerWatcher& watcher_;
  boost::asio::any_io_executor loop_;
  std::vector<std::weak_ptr<Outbox>> listeners_;
  std::optional<std::string> latest_;
  bool watching_ = false;
};

// One control connection's share of the devices' fan-out (made by the first
// connection), for as long as it is held. Nothing without a pointer watcher.
class PointerSubscription {
 public:
  PointerSubscription(Devices& devices, const std::shared_ptr<Outbox>& outbox);
  ~PointerSubscription();
  PointerSubscription(const PointerSubscription&) = delete;
  PointerSubscription& operator=(const PointerSubscription&) = delete;

 private:
  std::shared_ptr<PointerFanout> fanout_;
  const Outbox* outbox_;
};

}  // namespace vt::server
