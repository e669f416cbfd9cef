#pragma once

#include <boost/system/error_code.hpp>

#include <ostream>
#include <string_view>

namespace vt::server {

// True for the ways a connection ordinarily ends, which are not worth a log
// line: the peer closed (eof, end of stream, a WebSocket close), reset or
// vanished (connection reset, broken pipe), or the server cancelled the
// operation itself.
bool ordinary_end(const boost::system::error_code& ec);

// One line "Connection failed: <what>: <reason>" unless `ec` is an ordinary end.
void log_network_error(std::ostream& log, std::string_view what, const boost::system::error_code& ec);

}  // namespace vt::server
