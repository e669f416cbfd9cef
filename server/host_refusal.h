#pragma once

#include "server/routes.h"

#include <string_view>

namespace vt::server {

// Whether a request refused for its Host gets the page that says where to go
// instead: a browser opening the page (GET / with an Accept that names
// text/html). A script's request, which a browser marks with a Sec-Fetch-Mode
// other than "navigate", keeps the bare JSON answer, so a foreign page reaching
// the server under its own name learns nothing from the refusal.
bool wants_refusal_page(const Request& req);

// The 403 page: names the addresses that work (the PC's address, and its
// machine name with ".local" when it has one) and the setting that adds a
// name of the user's own.
Response refusal_page(const Request& req, std::string_view pc_address, std::string_view machine_name);

}  // namespace vt::server
