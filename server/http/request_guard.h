#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vt::server {

// Keeps pages of other sites from reaching the server through a visitor's
// browser (DNS rebinding): a Host header passes when it names an IP literal,
// "localhost", or this machine's host name (also with ".local"), with or
// without a port, or one of `extra_names` (lower case, as allowed_host_names()
// gives them). Comparison ignores letter case.
bool host_allowed(std::string_view host_header, std::string_view machine_name,
                  std::span<const std::string> extra_names = {});

// The host names of a comma-separated list (VELMORA_ALLOWED_HOSTS): blanks
// around each dropped, lower-cased, empty entries and entries with a port,
// a slash or a blank inside left out.
std::vector<std::string> parse_allowed_hosts(std::string_view list);

// The names that VELMORA_ALLOWED_HOSTS adds, read once: for users whose
// router gives the PC a name of its own ("pc.lan"). They only add to what
// host_allowed accepts; nothing it accepts without them is refused.
const std::vector<std::string>& allowed_host_names();

// Cross-site requests (CSRF, cross-site WebSocket hijacking): an Origin header
// passes when it is absent or names the same host and port as Host.
bool origin_allowed(std::string_view origin_header, bool origin_present, std::string_view host_header);

// The request's path without its query, percent-decoded; empty when the
// target is not an absolute path or decodes badly.
std::string request_path(std::string_view target);

// This machine's host name, read once.
const std::string& machine_host_name();

}  // namespace vt::server
