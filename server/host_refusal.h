#pragma once

#include "server/routes.h"

#include <string_view>

namespace vt::server {

// Whether a request refused for its Host gets the page that says where to go
// instead: a browser opening the page (GET / with an Accept that names
// text/html). A script's request that the browser marks with a Sec-Fetch-Mode
// other than "navigate" keeps the bare JSON answer. Browsers send that header
// only to trustworthy origins, so over plain http a script can get the page
// too; it then learns the PC's address, which such a script already used to
// reach the server.
bool wants_refusal_page(const Request& req);

// The 403 page: names the addresses that work (the PC's address, and its
// machine name with ".local" when it has one) and the setting that adds a
// name of the user's own.
Response refusal_page(const Request& req, std::string_view pc_address, std::string_view machine_name);

}  // namespace vt::server
