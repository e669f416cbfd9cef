// The checks every request passes before any route sees it. An input is a
// Host header, a line break, a request target, and optionally a line break
// and an Origin header (absent without the second line break).
//
// Each check is held against a plain statement of what it must allow, made
// independently of its code: a finding is a Host that passes without being an
// IP literal (as the C library reads one), "localhost" or this machine's
// name; an Origin that passes without naming the very host and port of Host;
// a target whose every byte is percent-encoded that does not decode back to
// those bytes; or a name under /static/ that is given a Content-Type without
// being a plain `[a-z0-9-]+` name of one of the four kinds (a name that could
// leave the folder or reach a file the page does not ship).

#include "server/http/request_guard.h"
#include "server/http/static_files.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view MACHINE = "Studio-PC";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

[[noreturn]] void finding(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "request guard fuzzer: %s\n  [%.*s]\n  [%.*s]\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

bool ip_literal(std::string host) {
  // An IPv6 zone ("%eth0") names an interface of this machine, not a site.
  if (const auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  if (host.find('\0') != std::string::npos) return false;
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Host and port of "host[:port]" or "[v6][:port]"; false when it is neither.
bool authority(std::string_view text, std::string& host, std::string& port) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? "" : rest.substr(1);
  } else {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    port = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  }
  return !host.empty() && digits(port);
}

void check_host(std::string_view host_header) {
  if (!vt::server::host_allowed(host_header, MACHINE)) return;
  std::string host, port;
  if (!authority(host_header, host, port)) finding("a Host of no host[:port] form passed", host_header);
  const std::string name = lower(host);
  const std::string machine = lower(MACHINE);
  if (name == "localhost" || name == machine || name == machine + ".local") return;
  if (!ip_literal(host)) finding("a Host naming another site passed", host_header);
}

void check_origin(std::string_view origin, std::string_view host_header) {
  if (!vt::server::origin_allowed("", false, host_header)) finding("a request without Origin was refused", host_header);
  if (!vt::server::origin_allowed(origin, true, host_header)) return;
  constexpr std::string_view scheme = "http://";
  std::string text = lower(origin);
  if (text.compare(0, scheme.size(), scheme) != 0) finding("an Origin of another scheme passed", origin, host_header);
  std::string_view rest(text);
  rest.remove_prefix(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string o_host, o_port, h_host, h_port;
  if (!authority(rest, o_host, o_port) || !authority(lower(host_header), h_host, h_port)) {
    finding("an Origin or Host of no host[:port] form passed", origin, host_header);
  }
  if (o_port.empty()) o_port = "80";
  if (h_port.empty()) h_port = "80";
  if (o_host != h_host || o_port != h_port) finding("an Origin of another site passed", origin, host_header);
}

void check_path(std::string_view target) {
  const std::string path = vt::server::request_path(target);
  if (!path.empty() && path.front() != '/') finding("a path that is not absolute", target, path);
  std::string encoded = "/";
  for (unsigned char c : target) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    encoded += hex;
  }
  if (vt::server::request_path(encoded) != "/" + std::string(target)) {
    finding("a percent-encoded target does not decode back", target);
  }
}

void check_static_name(std::string_view path) {
  constexpr std::string_view prefix = "/static/";
  if (path.substr(0, prefix.size()) != prefix) return;
  const std::string_view name = path.substr(prefix.size());
  if (!vt::server::static_content_type(name)) return;
  const auto dot = name.find('.');
  const std::string_view stem = name.substr(0, dot);
  const std::string_view kind = dot == std::string_view::npos ? "" : name.substr(dot);
  const bool plain = !stem.empty() && std::all_of(stem.begin(), stem.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!plain || (kind != ".js" && kind != ".css" && kind != ".svg" && kind != ".png")) {
    finding("a static name that is not plain was given a type", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = input.find('\n');
  const std::string_view host = input.substr(0, first);
  std::string_view target;
  if (first != std::string_view::npos) {
    const auto rest = input.substr(first + 1);
    const auto second = rest.find('\n');
    target = rest.substr(0, second);
    if (second != std::string_view::npos) check_origin(rest.substr(second + 1), host);
  }
  check_host(host);
  check_path(target);
  check_static_name(vt::server::request_path(target));
  return 0;
}
