#pragma once

#include "server/server_state.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>

namespace vt::server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Answers every plain HTTP route (not the video feed, not WebSocket
// upgrades): the page, the manifest, health, app launch, and the errors for
// anything else. Never throws: a failing route answers 500.
Response handle_request(ServerState& state, const Request& req);

// The pieces behind the routes, exposed for tests.
std::string manifest_json();
std::string health_json(const ServerState& state);
// The launch answer for `app_id`; starts the URI opener for the two launchers.
std::string launch_app(std::string_view app_id);

}  // namespace vt::server
