#include "server/control_channel/network_errors.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace vt::server {

bool ordinary_end(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return !ec || ec == error::eof || ec == error::operation_aborted || ec == error::connection_reset ||
         ec == error::broken_pipe || ec == boost::beast::http::error::end_of_stream ||
         ec == boost::beast::websocket::error::closed;
}

void log_network_error(std::ostream& log, std::string_view what, const boost::system::error_code& ec) {
  if (ordinary_end(ec)) return;
  log << "Connection failed: " << what << ": " << ec.message() << std::endl;
}

}  // namespace vt::server
