#include "server/routes.h"

#include "engine/config.h"
#include "platform/uri_opener.h"
#include "server/host_address.h"
#include "server/http/request_guard.h"
#include "server/http/static_files.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/version.hpp>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace vt::server {
namespace http = boost::beast::http;
namespace {

// The web app manifest names the product apart from the window title.
constexpr std::string_view MANIFEST_NAME = "Velmora Tandrix";

constexpr std::string_view STEAM_BIG_PICTURE_URI = "steam://open/bigpicture";
constexpr std::string_view EPIC_LAUNCHER_URI = "com.epicgames.launcher://";

Response make_response(const Request& req, http::status status, std::string_view type, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::server, "velmora-tandrix");
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, std::string body, http::status status = http::status::ok) {
  return make_response(req, status, "application/json", std::move(body));
}

Response error_response(const Request& req, http::status status) {
  return json_response(req, nlohmann::json{{"detail", std::string(http::obsolete_reason(status))}}.dump(), status);
}

// The ids whose launch starts a program; only those are spaced out.
bool starts_a_program(std::string_view app_id) { return app_id == "steam" || app_id == "epic"; }

Response too_many_launches(const Request& req, std::string_view app_id) {
  const auto seconds = std::to_string(LaunchThrottle::INTERVAL.count());
  Response res = json_response(
      req,
      nlohmann::json{{"detail", std::string(app_id) + " was started less than " + seconds + " s ago; try again later"}}
          .dump(),
      http::status::too_many_requests);
  res.set(http::field::retry_after, seconds);
  return res;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Response index(ServerState& state, const Request& req) {
  namespace mu = kainjow::mustache;
  mu::mustache page{read_file(state.resource_dir / "templates" / "index.html")};
  if (!page.is_valid()) throw std::runtime_error("template: " + page.error_message());
  mu::data request;
  request.set("method", std::string(req.method_string()));
  request.set("path", request_path(req.target()));
  request.set("host", std::string(req[http::field::host]));
  mu::data values;
  values.set("request", request);
  values.set("host_ip", get_ip());
  std::string html = page.render(values);
  if (!page.is_valid()) throw std::runtime_error("template: " + page.error_message());
  return make_response(req, http::status::ok, "text/html; charset=utf-8", std::move(html));
}

// The page's scripts, styles and pictures, from the one folder beside the template.
Response static_file(const ServerState& state, const Request& req, std::string_view name) {
  auto file = read_static_file(state.resource_dir / "templates" / "static", name);
  if (!file) return error_response(req, http::status::not_found);
  Response res = make_response(req, http::status::ok, file->content_type, std::move(file->body));
  res.set(http::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  // Only this server's own page may use them.
  res.set("Cross-Origin-Resource-Policy", "same-origin");
  return res;
}

// Whether the PC has to allow the remote control, for the page's note and
// the launcher's line.
const char* consent_name(platform::DesktopConsent consent) {
  switch (consent) {
    case platform::DesktopConsent::not_needed: return "not_needed";
    case platform::DesktopConsent::not_asked: return "not_asked";
    case platform::DesktopConsent::waiting: return "waiting";
    case platform::DesktopConsent::allowed: return "allowed";
    case platform::DesktopConsent::refused: return "refused";
  }
  return "not_needed";
}

}  // namespace

std::string manifest_json() {
  nlohmann::ordered_json m;
  m["name"] = MANIFEST_NAME;
  m["short_name"] = "Tandrix";
  m["display"] = "fullscreen";
  m["orientation"] = "landscape";
  m["background_color"] = "#0a0a0a";
  m["theme_color"] = "#00ff88";
  m["start_url"] = "/";
  m["icons"] = nlohmann::ordered_json::array();
  return m.dump();
}

std::string health_json(const ServerState& state) {
  nlohmann::ordered_json h;
  h["status"] = "ok";
  h["gamepad"] = state.devices.GAMEPAD_AVAILABLE;
  h["ocr"] = state.ocr_services.OCR_ENGINE != nullptr;
  h["sound"] = state.SOUND_AVAILABLE;
  h["consent"] = consent_name(state.devices.consent ? state.devices.consent() : platform::DesktopConsent::not_needed);
  return h.dump();
}

std::string launch_app(std::string_view app_id, platform::UriOpener& opener) {
  nlohmann::ordered_json answer;
  std::string_view uri;
  if (app_id == "steam") {
    uri = STEAM_BIG_PICTURE_URI;
    answer["app"] = "Steam Big Picture";
  } else if (app_id == "epic") {
    uri = EPIC_LAUNCHER_URI;
    answer["app"] = "Epic Games";
  } else if (app_id == "desktop") {
    answer["status"] = "ready";
    answer["app"] = "Desktop";
    return answer.dump();
  } else {
    return "null";
  }
  try {
    // Without a program for the scheme the desktop's opener would hand the
    // URI to a browser, or to nothing, and the answer would claim a start.
    if (!opener.has_handler(uri.substr(0, uri.find(':')))) {
      nlohmann::ordered_json missing;
      missing["status"] = "missing";
      missing["app"] = answer["app"];
      missing["message"] = "not installed on this PC";
      return missing.dump();
    }
    opener.open(std::string(uri));
  } catch (const std::exception& e) {
    nlohmann::ordered_json error;
    error["status"] = "error";
    error["message"] = e.what();
    return error.dump();
  }
  nlohmann::ordered_json launched;
  launched["status"] = "launched";
  launched["app"] = answer["app"];
  return launched.dump();
}

Response handle_request(ServerState& state, const Request& req) {
  try {
    const std::string path = request_path(req.target());
    const bool get = req.method() == http::verb::get;
    const bool post = req.method() == http::verb::post;
    constexpr std::string_view launch_prefix = "/api/launch/";
    constexpr std::string_view static_prefix = "/static/";

    if (path == "/" || path == "/manifest.json" || path == "/api/health" || path == "/video_feed") {
      if (!get) return error_response(req, http::status::method_not_allowed);
      if (path == "/") return index(state, req);
      if (path == "/manifest.json") return json_response(req, manifest_json());
      if (path == "/api/health") return json_response(req, health_json(state));
    }
    if (path.starts_with(static_prefix)) {
      if (!get) return error_response(req, http::status::method_not_allowed);
      return static_file(state, req, std::string_view(path).substr(static_prefix.size()));
    }
    if (path.starts_with(launch_prefix) && path.size() > launch_prefix.size() &&
        path.find('/', launch_prefix.size()) == std::string::npos) {
      if (!post) return error_response(req, http::status::method_not_allowed);
      const std::string_view app_id = std::string_view(path).substr(launch_prefix.size());
      if (starts_a_program(app_id) && !state.launches.allow(app_id, LaunchThrottle::Clock::now())) {
        return too_many_launches(req, app_id);
      }
      if (!state.uri_opener) state.uri_opener = platform::make_uri_opener();
      return json_response(req, launch_app(app_id, *state.uri_opener));
    }
    return error_response(req, http::status::not_found);
  } catch (const std::exception&) {
    return make_response(req, http::status::internal_server_error, "text/plain; charset=utf-8", "Internal Server Error");
  }
}

}  // namespace vt::server
