#pragma once

#include <string>

namespace vt::server {

// Declares the process DPI-aware where the platform has such a thing. On X11
// coordinates are physical pixels already, so there is nothing to declare.
void declare_dpi_awareness();

// The host address for the web page, after the DPI declaration; see
// discover_host_address. Unlike the launcher's form, a socket that cannot be
// created at all fails the caller (std::system_error).
std::string get_ip();

}  // namespace vt::server
