#pragma once

#include <string>
#include <string_view>

namespace vt::server {

// Keeps pages of other sites from reaching the server through a visitor's
// browser (DNS rebinding): a Host header passes when it names an IP literal,
// "localhost", or this machine's host name (also with ".local"), with or
// without a port. Comparison ignores letter case.
bool host_allowed(std::string_view host_header, std::string_view machine_name);

// Cross-site requests (CSRF, cross-site WebSocket hijacking): an Origin header
// passes when it is absent or names the same host and port as Host.
bool origin_allowed(std::string_view origin_header, bool origin_present, std::string_view host_header);

// The request's path without its query, percent-decoded; empty when the
// target is not an absolute path or decodes badly.
std::string request_path(std::string_view target);

// This machine's host name, read once.
const std::string& machine_host_name();

}  // namespace vt::server
