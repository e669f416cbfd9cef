#include "server/host_refusal.h"

#include "server/http/request_guard.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace vt::server {
namespace http = boost::beast::http;
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Everything shown on the page comes from outside (the Host a browser sent) or
// from the system: all of it is escaped.
std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string link(std::string_view url) {
  const std::string u = escape_html(url);
  return "<li><a href=\"" + u + "\">" + u + "</a></li>";
}

}  // namespace

bool wants_refusal_page(const Request& req) {
  if (req.method() != http::verb::get || request_path(req.target()) != "/") return false;
  if (lower(req[http::field::accept]).find("text/html") == std::string::npos) return false;
  const auto mode = req.find("Sec-Fetch-Mode");
  return mode == req.end() || lower(mode->value()) == "navigate";
}

Response refusal_page(const Request& req, std::string_view pc_address, std::string_view machine_name) {
  std::string links = link("http://" + std::string(pc_address) + ":8000/");
  // A name is only offered when it is a plain host name that makes a working link.
  if (parse_allowed_hosts(machine_name).size() == 1 && machine_name.find(',') == std::string_view::npos) {
    links += link("http://" + lower(machine_name) + ".local:8000/");
  }
  std::string body =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"color-scheme\" content=\"dark light\"><title>Open the PC by its address</title>"
      "<style>body{font:16px/1.5 system-ui,sans-serif;margin:2em auto;max-width:34em;padding:0 1em}"
      "a{font-weight:600}code{overflow-wrap:anywhere}</style></head><body>"
      "<h1>Open the PC by its address</h1>"
      "<p>This PC does not answer to the name <code>" +
      escape_html(req[http::field::host]) +
      "</code>, so that other web sites cannot reach it through your browser.</p>"
      "<p>Open one of these instead:</p><ul>" +
      links +
      "</ul><p>To use the name anyway, start the server with it in the setting "
      "<code>VELMORA_ALLOWED_HOSTS</code> (names separated by commas).</p></body></html>";
  Response res{http::status::forbidden, req.version()};
  res.set(http::field::server, "velmora-tandrix");
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace vt::server
