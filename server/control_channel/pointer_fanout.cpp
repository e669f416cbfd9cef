#include "server/control_channel/pointer_fanout.h"

#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace vt::server {

std::string pointer_message(const platform::PointerState& s) {
  const auto rounded = [](double v) { return std::isfinite(v) ? std::round(v * 1e6) / 1e6 : 0.0; };
  nlohmann::ordered_json data;
  data["x"] = rounded(s.x);
  data["y"] = rounded(s.y);
  data["visible"] = s.visible;
  data["shape"] = s.shape;
  nlohmann::ordered_json message;
  message["type"] = "Pointer";
  message["data"] = std::move(data);
  return message.dump();
}

PointerFanout::PointerFanout(platform::PointerWatcher& watcher, boost::asio::any_io_executor loop)
    : watcher_(watcher), loop_(std::move(loop)) {}

PointerFanout::~PointerFanout() {
  if (watching_) watcher_.stop();
}

void PointerFanout::subscribe(const std::shared_ptr<Outbox>& outbox) {
  prune();
  listeners_.push_back(outbox);
  if (latest_) outbox->send_latest(*latest_);
  if (!watching_) {
    watching_ = true;
    std::weak_ptr<PointerFanout> self = weak_from_this();
    watcher_.start(
        [self, loop = loop_](const platform::PointerState& s) {
          boost::asio::post(loop, [self, s] {
            if (auto fanout = self.lock()) fanout->on_state(s);
          });
        },
        POINTER_MESSAGES_PER_SECOND);
  }
}

void PointerFanout::unsubscribe(const Outbox* outbox) {
  std::erase_if(listeners_, [outbox](const std::weak_ptr<Outbox>& w) {
    const auto l = w.lock();
    return !l || l.get() == outbox;
  });
  if (listeners_.empty() && watching_) {
    watching_ = false;
    watcher_.stop();
    // What the pointer did while nobody watched is not known.
    latest_.reset();
  }
}

void PointerFanout::prune() {
  std::erase_if(listeners_, [](const std::weak_ptr<Outbox>& w) { return w.expired(); });
}

void PointerFanout::on_state(const platform::PointerState& s) {
  // A state that was on its way when the last listener left is stale.
  if (!watching_) return;
  latest_ = pointer_message(s);
  for (const auto& w : listeners_) {
    if (auto outbox = w.lock()) outbox->send_latest(*latest_);
  }
}

PointerSubscription::PointerSubscription(Devices& devices, const std::shared_ptr<Outbox>& outbox)
    : outbox_(outbox.get()) {
  if (!devices.pointer) return;
  if (!devices.pointer_fanout) devices.pointer_fanout = std::make_shared<PointerFanout>(*devices.pointer, outbox->executor());
  fanout_ = devices.pointer_fanout;
  fanout_->subscribe(outbox);
}

PointerSubscription::~PointerSubscription() {
  if (fanout_) fanout_->unsubscribe(outbox_);
}

}  // namespace vt::server
