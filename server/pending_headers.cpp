#include "server/pending_headers.h"

namespace vt::server {

using namespace std::chrono_literals;

PendingHeaders::Entry::Entry(Entry&& other) noexcept : owner_(other.owner_), it_(other.it_) { other.owner_ = nullptr; }

PendingHeaders::Entry& PendingHeaders::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = other.owner_;
    it_ = other.it_;
    other.owner_ = nullptr;
  }
  return *this;
}

PendingHeaders::Entry::~Entry() { reset(); }

void PendingHeaders::Entry::reset() {
  if (owner_ != nullptr) {
    // A connection that was closed by add() sits in closed_, marked null.
    if (*it_ == nullptr) {
      owner_->closed_.erase(it_);
    } else {
      owner_->waiting_.erase(it_);
    }
  }
  owner_ = nullptr;
}

PendingHeaders::PendingHeaders(std::size_t limit, std::ostream& log) : limit_(limit), log_(log) {}

PendingHeaders::Entry PendingHeaders::add(boost::beast::tcp_stream& stream) {
  waiting_.push_back(&stream);
  Entry entry(this, std::prev(waiting_.end()));
  while (waiting_.size() > limit_) {
    boost::beast::tcp_stream* oldest = waiting_.front();
    // Its session still holds an Entry with the node's iterator: the node
    // moves (iterators stay valid) and is freed when that entry goes.
    waiting_.front() = nullptr;
    closed_.splice(closed_.end(), waiting_, waiting_.begin());
    const auto now = std::chrono::steady_clock::now();
    if (!closed_any_ || now - last_close_ > 5s) {
      log_ << "More than " << limit_ << " connections are still sending their request; closing the oldest"
           << std::endl;
    }
    closed_any_ = true;
    last_close_ = now;
    oldest->close();
  }
  return entry;
}

}  // namespace vt::server
