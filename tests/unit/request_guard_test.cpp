#include "server/http/request_guard.h"
#include "server/host_refusal.h"
#include "server/routes.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

namespace vt::server {
namespace {

struct HostCase {
  const char* host;
  bool allowed;
};

class HostCheck : public testing::TestWithParam<HostCase> {};

TEST_P(HostCheck, AcceptsOnlyAddressesAndThisMachine) {
  EXPECT_EQ(host_allowed(GetParam().host, "Studio-PC"), GetParam().allowed) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostCheck,
    testing::Values(HostCase{"192.168.1.20:8000", true}, HostCase{"127.0.0.1", true}, HostCase{"[::1]:8000", true},
                    HostCase{"localhost:8000", true}, HostCase{"LOCALHOST", true}, HostCase{"studio-pc:8000", true},
                    HostCase{"studio-pc.local:8000", true}, HostCase{"Studio-PC.LOCAL", true},
                    HostCase{"evil.example:8000", false}, HostCase{"studio-pc.evil.example", false},
                    HostCase{"localhost.evil.example", false}, HostCase{"", false}, HostCase{"::1", false},
                    HostCase{"127.0.0.1:80a", false}, HostCase{"[::1", false}),
    test::case_names(&HostCase::host));

TEST(HostBytes, AnAddressFollowedByANulIsNoAddress) {
  using namespace std::string_view_literals;
  EXPECT_FALSE(host_allowed("127.0.0.1\0.evil.example"sv, "Studio-PC"));
  EXPECT_FALSE(host_allowed("[::1]\0.evil.example:8000"sv, "Studio-PC"));
}

struct OriginCase {
  const char* origin;
  bool present;
  const char* host;
  bool allowed;
};

class OriginCheck : public testing::TestWithParam<OriginCase> {};

TEST_P(OriginCheck, SameOriginOrNone) {
  const auto c = GetParam();
  EXPECT_EQ(origin_allowed(c.origin, c.present, c.host), c.allowed) << c.origin << " vs " << c.host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OriginCheck,
    testing::Values(OriginCase{"", false, "192.168.1.20:8000", true},
                    OriginCase{"http://192.168.1.20:8000", true, "192.168.1.20:8000", true},
                    OriginCase{"HTTP://Studio-PC.local:8000", true, "studio-pc.local:8000", true},
                    OriginCase{"http://localhost", true, "localhost:80", true},
                    OriginCase{"http://evil.example", true, "192.168.1.20:8000", false},
                    OriginCase{"http://192.168.1.20:8001", true, "192.168.1.20:8000", false},
                    OriginCase{"https://192.168.1.20:8000", true, "192.168.1.20:8000", false},
                    OriginCase{"null", true, "192.168.1.20:8000", false},
                    OriginCase{"", true, "192.168.1.20:8000", false}),
    test::case_names([](const OriginCase& c) {
      return test::describe(!c.present ? "absent" : *c.origin == 0 ? "empty" : c.origin, "for", c.host);
    }));

struct ExtraHostCase {
  const char* host;
  bool allowed;
};

class ExtraHosts : public testing::TestWithParam<ExtraHostCase> {};

// Names from the setting add to the check and take nothing away from it.
TEST_P(ExtraHosts, AddNamesOnly) {
  const auto extra = parse_allowed_hosts(" PC.lan, pc.fritz.box ,,bad name, with:port, a/b ");
  EXPECT_EQ(host_allowed(GetParam().host, "Studio-PC", extra), GetParam().allowed) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtraHosts,
    testing::Values(ExtraHostCase{"pc.lan:8000", true}, ExtraHostCase{"PC.LAN", true},
                    ExtraHostCase{"pc.fritz.box:8000", true}, ExtraHostCase{"192.168.1.20:8000", true},
                    ExtraHostCase{"studio-pc.local:8000", true}, ExtraHostCase{"lan:8000", false},
                    ExtraHostCase{"x.pc.lan:8000", false}, ExtraHostCase{"pc.lan.evil.example", false},
                    ExtraHostCase{"bad name", false}, ExtraHostCase{"with:port", false},
                    ExtraHostCase{"evil.example:8000", false}));

TEST(ExtraHosts, ListKeepsOnlyPlainNames) {
  EXPECT_EQ(parse_allowed_hosts(" PC.lan, pc.fritz.box ,,bad name, with:port, a/b,[::1]"),
            (std::vector<std::string>{"pc.lan", "pc.fritz.box"}));
  EXPECT_TRUE(parse_allowed_hosts("").empty());
  EXPECT_TRUE(parse_allowed_hosts(" , ,").empty());
}

Request browser_get(const char* target, const char* accept, const char* fetch_mode = nullptr) {
  Request req{boost::beast::http::verb::get, target, 11};
  req.set(boost::beast::http::field::host, "pc.lan:8000");
  if (accept != nullptr) req.set(boost::beast::http::field::accept, accept);
  if (fetch_mode != nullptr) req.set("Sec-Fetch-Mode", fetch_mode);
  return req;
}

struct RefusalCase {
  const char* target;
  const char* accept;
  const char* fetch_mode;
  bool page;
};

class RefusalKind : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalKind, PageOnlyForABrowserOpeningThePage) {
  const auto& c = GetParam();
  EXPECT_EQ(wants_refusal_page(browser_get(c.target, c.accept, c.fetch_mode)), c.page)
      << c.target << " " << (c.accept ? c.accept : "-") << " " << (c.fetch_mode ? c.fetch_mode : "-");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalKind,
    testing::Values(RefusalCase{"/", "text/html,application/xhtml+xml,*/*;q=0.8", nullptr, true},
                    RefusalCase{"/", "TEXT/HTML", "navigate", true}, RefusalCase{"/?from=qr", "text/html", nullptr, true},
                    RefusalCase{"/", "text/html", "cors", false}, RefusalCase{"/", "text/html", "no-cors", false},
                    RefusalCase{"/", "application/json", nullptr, false}, RefusalCase{"/", nullptr, nullptr, false},
                    RefusalCase{"/", "*/*", nullptr, false}, RefusalCase{"/api/health", "text/html", nullptr, false},
                    RefusalCase{"/static/core.js", "text/html", nullptr, false}));

TEST(RefusalPage, NamesTheWorkingAddressesAndEscapesTheHost) {
  auto req = browser_get("/", "text/html");
  req.set(boost::beast::http::field::host, "<b>pc.lan</b>");
  const auto res = refusal_page(req, "192.168.1.20", "Studio-PC");
  EXPECT_EQ(res.result(), boost::beast::http::status::forbidden);
  EXPECT_EQ(res[boost::beast::http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(res.body().find("href=\"http://192.168.1.20:8000/\""), std::string::npos) << res.body();
  EXPECT_NE(res.body().find("href=\"http://studio-pc.local:8000/\""), std::string::npos) << res.body();
  EXPECT_NE(res.body().find("&lt;b&gt;pc.lan&lt;/b&gt;"), std::string::npos) << res.body();
  EXPECT_EQ(res.body().find("<b>pc.lan"), std::string::npos) << res.body();
  EXPECT_NE(res.body().find("VELMORA_ALLOWED_HOSTS"), std::string::npos);
  // A machine name that is no plain host name is left out rather than shown as a broken link.
  EXPECT_EQ(refusal_page(req, "192.168.1.20", "bad name").body().find("bad name"), std::string::npos);
}

TEST(RequestPath, DropsTheQueryAndDecodes) {
  EXPECT_EQ(request_path("/api/launch/steam?x=1"), "/api/launch/steam");
  EXPECT_EQ(request_path("/api/launch/st%65am"), "/api/launch/steam");
  EXPECT_EQ(request_path("/a%2Fb"), "/a/b");
  EXPECT_EQ(request_path("/bad%zz"), "");
  EXPECT_EQ(request_path("/bad%4"), "");
  EXPECT_EQ(request_path("http://host/"), "");
}

}  // namespace
}  // namespace vt::server
