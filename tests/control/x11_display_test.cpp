// The platform's X error policy against a private X server: a protocol
// error and a lost display are statuses for the caller, never the end of
// the process.

// Before Xlib, whose macros (None, Bool) break it.
#include <gtest/gtest.h>

#include "platform/linux/x11_display.h"
#include "tests/support/netns.h"
#include "tests/support/xvfb.h"

#include <X11/extensions/XInput2.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vt::test {
namespace {

using namespace std::chrono_literals;
namespace x11 = platform::x11;

// A window id that no client created.
constexpr unsigned long NO_SUCH_WINDOW = 0x7ffffff0;

TEST(X11ErrorPolicy, ProtocolErrorIsKeptForTheCallerAndTheProcessGoesOn) {
  Xvfb xvfb(320, 240);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  auto d = x11::open_display();
  XMapWindow(d.get(), NO_SUCH_WINDOW);
  XSync(d.get(), False);
  const auto error = x11::take_error(d.get());
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("BadWindow"), std::string::npos) << *error;
  EXPECT_FALSE(x11::take_error(d.get()).has_value()) << "an error is reported once";
  EXPECT_FALSE(x11::lost(d.get()));

  x11::Connection connection;
  XMapWindow(connection.get(), NO_SUCH_WINDOW);
  XSync(connection.get(), False);
  try {
    connection.check("map a window");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("map a window: X error BadWindow"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(connection.check("after"));
}

// The screen grabber, the pointer watcher and the input each start XInput on
// a connection of their own, on their own threads, and end it when their
// last user leaves: as when viewers come and go.
TEST(X11Connections, ThreadsStartingAndEndingXInputTogetherKeepTheProcess) {
  Xvfb xvfb(320, 240);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        auto d = x11::open_display();
        int major = 2, minor = 0;
        if (XIQueryVersion(d.get(), &major, &minor) == Success) ++started;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(started.load(), 4 * 150);
}

TEST(X11ErrorPolicy, LostDisplayFailsCallsUntilItIsBack) {
  if (!enter_private_network() || !enter_private_x_sockets()) {
    GTEST_SKIP() << "needs private network and mount namespaces (root) to own its X socket while it is down";
  }
  auto xvfb = std::make_unique<Xvfb>(320, 240);
  const std::string display = xvfb->display();
  setenv("DISPLAY", display.c_str(), 1);
  x11::Connection connection;
  XSync(connection.get(), False);
  EXPECT_FALSE(connection.lost());

  xvfb->kill_now();
  XSync(connection.get(), False);  // finds the broken connection; Xlib would exit here
  EXPECT_TRUE(connection.lost());
  EXPECT_THROW(connection.check("sync"), std::runtime_error);
  EXPECT_THROW(connection.get(), std::runtime_error) << "no X server to connect to";

  xvfb = std::make_unique<Xvfb>(display, 320, 240);
  std::this_thread::sleep_for(1100ms);  // new connections are tried at most once a second
  bool reopened = false;
  Display* d = connection.get(&reopened);
  EXPECT_TRUE(reopened);
  EXPECT_EQ(XSync(d, False), 1);
  EXPECT_NO_THROW(connection.check("sync on the new server"));
  EXPECT_FALSE(connection.lost());
}

}  // namespace
}  // namespace vt::test
