// The /ws endpoint in-process: a real WebSocket over loopback, the event
// loop on a thread of its own, the input controllers recording.

#include "server/control_channel/control_channel.h"

#include "recording_input.h"
#include "tests/support/net_client.h"
#include "tests/support/ws_test_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <poll.h>

#include <sstream>
#include <thread>

namespace vt::test {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Serves /ws on an ephemeral loopback port, as the server does after its
// HTTP upgrade: the same limits, then the control channel.
class ChannelServer {
 public:
  explicit ChannelServer(RecordingServer& server) : targets_(server.targets()) {}
  ~ChannelServer() {
    ws_.stop();
    pool_.join();
  }

  std::uint16_t port() const { return ws_.port(); }
  int ended() const { return ws_.ended(); }

  // Runs `f` on the event-loop thread, where the state and the log live.
  template <class F>
  auto on_loop(F f) {
    return ws_.on_loop(std::move(f));
  }
  std::string log() {
    return on_loop([this] { return log_.str(); });
  }
  Calls calls(RecordingServer& server) {
    return on_loop([&server] { return server.calls; });
  }
  bool wait_ended(int count, std::chrono::milliseconds timeout) const { return ws_.wait_ended(count, timeout); }

 private:
  server::ControlTargets targets_;
  server::OcrServices ocr_;  // none: the connections' OCR loops stay idle
  asio::thread_pool pool_{1};
  std::ostringstream log_;
  WsTestServer ws_{[this](server::WebSocket& ws) { return server::websocket_endpoint(targets_, ocr_, ws, pool_, log_); },
                   [](server::WebSocket& ws) {
                     ws.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
                     ws.read_message_max(64 * 1024);
                   }};
};

// A client that can tell whether the server sent anything at all, without
// reading (and so without spoiling the connection).
class SilentClient {
 public:
  explicit SilentClient(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.handshake("127.0.0.1", "/ws");
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  // True when bytes (a message or a close) arrived within `timeout`.
  bool heard_within(std::chrono::milliseconds timeout) {
    pollfd p{ws_.next_layer().native_handle(), POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// Waits until the recorded calls reach `count`.
Calls wait_calls(ChannelServer& channel, RecordingServer& server, std::size_t count) {
  Calls calls = channel.calls(server);
  for (int i = 0; i < 400 && calls.size() < count; ++i) {
    std::this_thread::sleep_for(5ms);
    calls = channel.calls(server);
  }
  return calls;
}

struct BadFrame {
  std::string name;
  std::string payload;
  bool binary;
  int close_code;
};

class MalformedFrame : public testing::TestWithParam<BadFrame> {};

TEST_P(MalformedFrame, ClosesOnlyItsOwnConnection) {
  const auto& c = GetParam();
  RecordingServer server;
  ChannelServer channel(server);
  WsClient bystander("/ws", channel.port());
  WsClient sender("/ws", channel.port());
  bystander.send_text(R"({"type":"MouseMove","data":{"dx":1}})");
  ASSERT_EQ(wait_calls(channel, server, 1).size(), 1u);

  if (c.binary) {
    sender.send_binary(c.payload);
  } else {
    sender.send_text(c.payload);
  }
  ASSERT_TRUE(sender.wait_closed(3s)) << c.name;
  EXPECT_EQ(sender.close_code(), c.close_code) << c.name;
  EXPECT_TRUE(channel.wait_ended(1, 3s)) << "the endpoint did not return";

  bystander.send_text(R"({"type":"MouseMove","data":{"dx":2}})");
  EXPECT_EQ(wait_calls(channel, server, 2), (Calls{"move_by 1 0", "move_by 2 0"})) << c.name;
  EXPECT_TRUE(bystander.open());
  EXPECT_EQ(channel.ended(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedFrame,
    testing::Values(BadFrame{"NotJson", "MouseMove", false, 1007}, BadFrame{"Truncated", R"({"type":)", false, 1007},
                    BadFrame{"Array", R"([{"type":"MouseMove"}])", false, 1007},
                    BadFrame{"String", R"("MouseMove")", false, 1007}, BadFrame{"Number", "5", false, 1007},
                    BadFrame{"TwoDocuments", R"({"type":"MouseMove"} {})", false, 1007},
                    BadFrame{"NumberTooLargeForADouble", R"({"type":"UpdateConfig","data":{"scale":1e400}})", false,
                             1007},
                    BadFrame{"DataArray", R"({"type":"MouseMove","data":[1,2]})", false, 1007},
                    BadFrame{"DxNull", R"({"type":"MouseMove","data":{"dx":null}})", false, 1007},
                    BadFrame{"QualityFraction", R"({"type":"UpdateConfig","data":{"quality":"80.5"}})", false, 1007},
                    BadFrame{"PositionNotFinite", R"({"type":"MousePos","data":{"x":1e308}})", false, 1007},
                    BadFrame{"KeyNumber", R"({"type":"KeyDown","data":{"key":5}})", false, 1007},
                    BadFrame{"RectNull", R"({"type":"UpdateOCR","data":{"rect":null}})", false, 1007},
                    BadFrame{"BinaryFrame", R"({"type":"MouseMove"})", true, 1003}),
    [](const testing::TestParamInfo<BadFrame>& row) { return row.param.name; });

TEST(ControlChannel, PlatformFailureEndsTheConnectionWithInternalError) {
  RecordingServer server;
  server.mouse->fail = true;
  ChannelServer channel(server);
  WsClient client("/ws", channel.port());
  client.send_text(R"({"type":"MouseMove","data":{"dx":1}})");
  ASSERT_TRUE(client.wait_closed(3s));
  EXPECT_EQ(client.close_code(), 1011);
  EXPECT_TRUE(channel.wait_ended(1, 3s));
}

TEST(ControlChannel, HandlesMessagesInArrivalOrderAndAnswersNone) {
  RecordingServer server;
  ChannelServer channel(server);
  SilentClient client(channel.port());
  Calls expected;
  for (int i = 0; i < 200; ++i) {
    client.send(R"({"type":"MouseMove","data":{"dx":)" + std::to_string(i) + "}}");
    expected.push_back("move_by " + std::to_string(i) + " 0");
  }
  client.send(R"({"type":"UpdateConfig","data":{"quality":90}})");
  client.send(R"({"type":"NoSuchType"})");
  client.send(R"({"data":{"dx":5}})");
  client.send(R"({"type":"KeyDown","data":{"key":"escape"}})");
  client.send(R"({"type":"GamepadState","data":{"lx":null}})");
  client.send(R"({"type":"KeyDown","data":{"key":"esc"}})");
  expected.push_back("key_press esc");
  EXPECT_EQ(wait_calls(channel, server, expected.size()), expected);
  EXPECT_FALSE(client.heard_within(300ms));
  EXPECT_EQ(channel.ended(), 0);
  EXPECT_EQ(channel.on_loop([&] { return server.feed.JPEG_QUALITY.load(); }), 90);
}

TEST(ControlChannel, OcrLoopStartsAtAcceptAndEndsWithTheConnection) {
  RecordingServer server;
  ChannelServer channel(server);
  {
    WsClient client("/ws", channel.port());
    for (int i = 0; i < 200 && channel.log().find("OCR Loop Started") == std::string::npos; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(channel.log(), "OCR Loop Started\n");
    EXPECT_EQ(channel.ended(), 0);
  }  // the client closes its connection here
  EXPECT_TRUE(channel.wait_ended(1, 3s)) << "the OCR loop kept the endpoint alive";
  EXPECT_EQ(channel.log(), "OCR Loop Started\n");
}

TEST(ControlChannel, EnabledOcrWithoutEngineStaysSilent) {
  RecordingServer server;
  ChannelServer channel(server);
  SilentClient client(channel.port());
  client.send(R"({"type":"UpdateOCR","data":{"enabled":true,"rect":{"x":0,"y":0,"w":1,"h":1}}})");
  // Longer than an idle and an active pause together.
  EXPECT_FALSE(client.heard_within(2500ms));
  EXPECT_EQ(channel.ended(), 0);
  EXPECT_EQ(channel.log(),
            "OCR Loop Started\n"
            "[OCR Config Updated] Enabled=True, Rect=(0, 0, 1, 1)\n");
}

TEST(ControlChannel, ConnectionDroppedWithoutCloseEndsTheEndpoint) {
  RecordingServer server;
  ChannelServer channel(server);
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), channel.port()));
    websocket::stream<tcp::socket&> ws(socket);
    ws.handshake("127.0.0.1", "/ws");
    ws.write(asio::buffer(std::string(R"({"type":"MouseMove","data":{"dy":3}})")));
    ASSERT_EQ(wait_calls(channel, server, 1), (Calls{"move_by 0 3"}));
  }  // the socket is closed without a close frame
  EXPECT_TRUE(channel.wait_ended(1, 3s));
}

TEST(ControlChannel, SettingsWrittenByOneClientHoldForAll) {
  RecordingServer server;
  ChannelServer channel(server);
  WsClient first("/ws", channel.port());
  WsClient second("/ws", channel.port());
  first.send_text(R"({"type":"UpdateConfig","data":{"scale":0.5,"quality":30}})");
  // Two connections are read in no set order: the second writes only after the first has.
  for (int i = 0; i < 400 && channel.log().find("Scale=0.5") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  second.send_text(R"({"type":"UpdateConfig","data":{"scale":1}})");
  for (int i = 0; i < 400 && channel.log().find("Scale=1.0") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(channel.on_loop([&] { return server.feed.SCALE_FACTOR.load(); }), 1.0);
  EXPECT_EQ(channel.on_loop([&] { return server.feed.JPEG_QUALITY.load(); }), 30);
  const std::string log = channel.log();
  EXPECT_NE(log.find("Config Updated: Scale=0.5, Quality=30\nConfig Updated: Scale=1.0, Quality=30\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace vt::test
