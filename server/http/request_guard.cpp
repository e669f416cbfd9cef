#include "server/http/request_guard.h"

#include <boost/asio/ip/address.hpp>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace vt::server {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Splits "host[:port]" or "[v6][:port]"; false when the form is broken.
bool split_host_port(std::string_view hp, std::string_view& host, std::string_view& port) {
  if (hp.empty()) return false;
  if (hp.front() == '[') {
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = hp.substr(1, close - 1);
    const auto rest = hp.substr(close + 1);
    if (rest.empty()) {
      port = {};
      return true;
    }
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    const auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) {
      host = hp;
      port = {};
    } else {
      host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) return false;  // bare IPv6 must be bracketed
    }
  }
  return !host.empty() && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool host_allowed(std::string_view host_header, std::string_view machine_name,
                  std::span<const std::string> extra_names) {
  // The address parser reads only up to a NUL: "127.0.0.1\0.evil.example"
  // would pass as the address in front of it.
  if (host_header.find('\0') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  if (!split_host_port(host_header, host, port)) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  const std::string h = lower(host);
  if (h == "localhost") return true;
  const std::string m = lower(machine_name);
  if (!m.empty() && (h == m || h == m + ".local")) return true;
  return std::find(extra_names.begin(), extra_names.end(), h) != extra_names.end();
}

std::vector<std::string> parse_allowed_hosts(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.remove_prefix(1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.remove_suffix(1);
    const bool plain = std::none_of(entry.begin(), entry.end(), [](unsigned char c) {
      return c == ':' || c == '/' || c == '[' || c == ']' || std::isspace(c) || c < 0x20 || c >= 0x7f;
    });
    if (!entry.empty() && plain) names.push_back(lower(entry));
  }
  return names;
}

const std::vector<std::string>& allowed_host_names() {
  static const std::vector<std::string> names = [] {
    const char* value = std::getenv("VELMORA_ALLOWED_HOSTS");
    return parse_allowed_hosts(value != nullptr ? value : "");
  }();
  return names;
}

bool origin_allowed(std::string_view origin_header, bool origin_present, std::string_view host_header) {
  if (!origin_present) return true;
  // An origin is scheme://host[:port]; this server speaks plain http only.
  constexpr std::string_view scheme = "http://";
  const std::string origin = lower(origin_header);
  if (origin.compare(0, scheme.size(), scheme) != 0) return false;
  std::string_view authority(origin);
  authority.remove_prefix(scheme.size());
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  std::string_view o_host, o_port, h_host, h_port;
  const std::string host = lower(host_header);
  if (!split_host_port(authority, o_host, o_port) || !split_host_port(host, h_host, h_port)) return false;
  if (o_port.empty()) o_port = "80";
  if (h_port.empty()) h_port = "80";
  return o_host == h_host && o_port == h_port;
}

std::string request_path(std::string_view target) {
  const auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  if (target.empty() || target.front() != '/') return {};
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out.push_back(target[i]);
      continue;
    }
    if (i + 2 >= target.size()) return {};
    const int hi = hex_value(target[i + 1]);
    const int lo = hex_value(target[i + 2]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

const std::string& machine_host_name() {
  static const std::string name = [] {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

}  // namespace vt::server
