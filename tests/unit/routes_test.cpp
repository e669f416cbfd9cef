// Route answers computed without a network.

#include "server/routes.h"

#include "server/http/static_files.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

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
  EXPECT_EQ(health_json(state), R"({"status":"ok","gamepad":false,"ocr":false,"sound":false,"consent":"not_needed"})");
  state.devices.GAMEPAD_AVAILABLE = true;
  state.SOUND_AVAILABLE = true;
  state.devices.consent = [] { return platform::DesktopConsent::waiting; };
  EXPECT_EQ(health_json(state), R"({"status":"ok","gamepad":true,"ocr":false,"sound":true,"consent":"waiting"})");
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

struct StaticName {
  const char* name;
  const char* type;  // nullptr: refused
};

class StaticNames : public testing::TestWithParam<StaticName> {};

TEST_P(StaticNames, OnlyPlainNamesOfTheFourKinds) {
  const auto type = static_content_type(GetParam().name);
  if (GetParam().type == nullptr) {
    EXPECT_FALSE(type.has_value()) << GetParam().name;
  } else {
    EXPECT_EQ(type.value_or("none"), GetParam().type) << GetParam().name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StaticNames,
    testing::Values(StaticName{"core.js", "text/javascript; charset=utf-8"},
                    StaticName{"core.css", "text/css; charset=utf-8"}, StaticName{"pad-2.svg", "image/svg+xml"},
                    StaticName{"icon.png", "image/png"}, StaticName{".js", nullptr}, StaticName{"core", nullptr},
                    StaticName{"Core.js", nullptr}, StaticName{"../index.js", nullptr},
                    StaticName{"a/b.js", nullptr}, StaticName{"a.b.js", nullptr}, StaticName{"core.html", nullptr},
                    StaticName{"core.js.map", nullptr}, StaticName{"core_1.js", nullptr},
                    StaticName{"..", nullptr}, StaticName{"", nullptr}, StaticName{"core.js ", nullptr}),
    test::case_names(&StaticName::name));

// A resource folder of the test's own with one page file and, beside the
// static folder, a file that no request may reach.
class StaticRoute : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("vt-static-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "templates" / "static" / "dir.js");
    std::ofstream(root_ / "templates" / "static" / "core.js") << "window.x = 1;";
    std::ofstream(root_ / "templates" / "secret.js") << "not for the page";
    state_.resource_dir = root_;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  ServerState state_;
};

TEST_F(StaticRoute, ServesTheFileWithItsType) {
  const auto res = handle_request(state_, get("/static/core.js?v=2"));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), "window.x = 1;");
  EXPECT_EQ(res[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

TEST_F(StaticRoute, NothingOutsideTheFolderNorMissingNorOtherMethods) {
  for (const char* target : {"/static/../secret.js", "/static/%2e%2e/secret.js", "/static/..%2Fsecret.js",
                             "/static/missing.js", "/static/core.js%00", "/static/dir.js", "/static/", "/static/static/core.js"}) {
    const auto res = handle_request(state_, get(target));
    EXPECT_EQ(res.result(), http::status::not_found) << target;
    EXPECT_EQ(res.body().find("not for the page"), std::string::npos) << target;
  }
  Request post{http::verb::post, "/static/core.js", 11};
  EXPECT_EQ(handle_request(state_, post).result(), http::status::method_not_allowed);
}

// A desktop with the schemes in `installed`; records what it was asked to open.
class FakeOpener final : public platform::UriOpener {
 public:
  explicit FakeOpener(std::set<std::string> installed) : installed_(std::move(installed)) {}
  bool has_handler(std::string_view scheme) override {
    asked.emplace_back(scheme);
    return installed_.contains(std::string(scheme));
  }
  void open(const std::string& uri) override {
    if (fail) throw std::system_error(ENOENT, std::generic_category(), "xdg-open");
    opened.push_back(uri);
  }
  std::vector<std::string> asked;
  std::vector<std::string> opened;
  bool fail = false;

 private:
  std::set<std::string> installed_;
};

TEST(Launch, MissingLauncherStartsNothingAndSaysSo) {
  FakeOpener opener({"com.epicgames.launcher"});
  EXPECT_EQ(launch_app("steam", opener),
            R"({"status":"missing","app":"Steam Big Picture","message":"not installed on this PC"})");
  EXPECT_EQ(opener.asked, std::vector<std::string>{"steam"});
  EXPECT_TRUE(opener.opened.empty());
}

TEST(Launch, InstalledLauncherIsOpenedWithItsUri) {
  FakeOpener opener({"steam", "com.epicgames.launcher"});
  EXPECT_EQ(launch_app("steam", opener), R"({"status":"launched","app":"Steam Big Picture"})");
  EXPECT_EQ(launch_app("epic", opener), R"({"status":"launched","app":"Epic Games"})");
  EXPECT_EQ(opener.asked, (std::vector<std::string>{"steam", "com.epicgames.launcher"}));
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"steam://open/bigpicture", "com.epicgames.launcher://"}));
}

TEST(Launch, OpenerThatCannotStartIsAnError) {
  FakeOpener opener({"steam"});
  opener.fail = true;
  EXPECT_EQ(launch_app("steam", opener), R"({"status":"error","message":"xdg-open: No such file or directory"})");
}

TEST(Launch, DesktopAndUnknownIdsAskNothing) {
  FakeOpener opener({});
  EXPECT_EQ(launch_app("desktop", opener), R"({"status":"ready","app":"Desktop"})");
  EXPECT_EQ(launch_app("Steam", opener), "null");
  EXPECT_TRUE(opener.asked.empty());
}

}  // namespace
}  // namespace vt::server
