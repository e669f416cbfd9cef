#pragma once

#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <ostream>

namespace vt::server {

// The connections whose current request has not yet fully arrived. Each
// such connection costs a descriptor for up to the request time-out, so a
// peer that opens many and trickles their headers (slowloris) could take
// every descriptor; above `limit` the oldest one is closed, and its read
// ends with operation_aborted. Event-loop thread only.
class PendingHeaders {
 public:
  // Holds one connection in the set for as long as it lives.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    friend class PendingHeaders;
    Entry(PendingHeaders* owner, std::list<boost::beast::tcp_stream*>::iterator it) : owner_(owner), it_(it) {}
    void reset();
    PendingHeaders* owner_ = nullptr;
    std::list<boost::beast::tcp_stream*>::iterator it_;
  };

  // `log` gets one line when closing starts after a quiet spell.
  PendingHeaders(std::size_t limit, std::ostream& log);

  // Adds `stream` as the newest waiting connection; closes the oldest when
  // the set is over its limit. `stream` must outlive the entry.
  Entry add(boost::beast::tcp_stream& stream);

  std::size_t size() const { return waiting_.size(); }

 private:
  std::size_t limit_;
  std::ostream& log_;
  std::list<boost::beast::tcp_stream*> waiting_;
  std::list<boost::beast::tcp_stream*> closed_;
  std::chrono::steady_clock::time_point last_close_{};
  bool closed_any_ = false;
};

}  // namespace vt::server
