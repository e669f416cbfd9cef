// Route answers computed without a network.

#include "server/routes.h"

#include <gtest/gtest.h>

namespace vt::server {
namespace {

namespace http = boost::beast::http;

Request get(const std::string& target) {
  Request req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:8000");
  return req;
}

TEST(Routes, HealthReportsTheOptionalFeatures) {
  ServerState state;
  EXPECT_EQ(health_json(state), R"({"status":"ok","gamepad":false,"ocr":false})");
  state.GAMEPAD_AVAILABLE = true;
  EXPECT_EQ(health_json(state), R"({"status":"ok","gamepad":true,"ocr":false})");
}

TEST(Routes, UnknownAndForbiddenShapes) {
  ServerState state;
  EXPECT_EQ(handle_request(state, get("/api/launch/")).result(), http::status::not_found);
  EXPECT_EQ(handle_request(state, get("/api/launch/a/b")).result(), http::status::not_found);
  EXPECT_EQ(handle_request(state, get("/api/health?x=1")).result(), http::status::ok);
  Request post{http::verb::post, "/api/launch/desktop", 11};
  EXPECT_EQ(handle_request(state, post).body(), R"({"status":"ready","app":"Desktop"})");
  Request odd{http::verb::post, "/api/launch/st%65am%2F", 11};
  EXPECT_EQ(handle_request(state, odd).result(), http::status::not_found);
}

TEST(Routes, PageWithoutTemplateIsAServerError) {
  ServerState state;
  state.resource_dir = "/nonexistent";
  EXPECT_EQ(handle_request(state, get("/")).result(), http::status::internal_server_error);
}

}  // namespace
}  // namespace vt::server
