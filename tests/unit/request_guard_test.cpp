#include "server/request_guard.h"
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
