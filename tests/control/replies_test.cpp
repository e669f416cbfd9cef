// The answered messages with a recording clipboard: what the client gets
// back, what reaches the clipboard, and what the log says.

#include "server/control/replies.h"

#include "recording_clipboard.h"
#include "recording_input.h"
#include "server/control/input_messages.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vt::server {
namespace {

using nlohmann::json;

// A connection whose sends are recorded and whose posts run when the test says.
struct RecordingChannel {
  RecordingChannel() {
    channel.send = [this](std::string text) { sent.push_back(std::move(text)); };
    channel.post = [this](std::function<void()> f) { posted.push_back(std::move(f)); };
  }
  void run_posted() {
    auto now = std::move(posted);
    posted.clear();
    for (auto& f : now) f();
  }
  ReplyChannel channel;
  std::vector<std::string> sent;
  std::vector<std::function<void()>> posted;
};

struct Fixture {
  Fixture() {
    auto c = std::make_unique<test::RecordingClipboard>();
    clipboard = c.get();
    server.devices.clipboard = std::move(c);
  }
  // Handles `message` and runs what it posted; the answers sent.
  std::vector<std::string> answer(const std::string& message) {
    EXPECT_TRUE(answer_input(server.devices, json::parse(message), conn.channel, log)) << message;
    conn.run_posted();
    return std::exchange(conn.sent, {});
  }
  test::RecordingServer server;
  test::RecordingClipboard* clipboard = nullptr;
  RecordingChannel conn;
  std::ostringstream log;
};

struct AnswerCase {
  std::string message;
  std::string answer;
  std::string name() const {
    return message.size() > 1000 ? "TextTooLarge" : test::without_envelope(message);
  }
};

class PingAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(PingAnswers, PongCarriesTheSameTime) {
  Fixture f;
  EXPECT_EQ(f.answer(GetParam().message), std::vector<std::string>{GetParam().answer});
  EXPECT_TRUE(f.server.calls.empty());
  EXPECT_EQ(f.log.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PingAnswers,
    testing::Values(AnswerCase{R"({"type":"Ping","data":{"t":1734567890123}})", R"({"type":"Pong","data":{"t":1734567890123}})"},
                    AnswerCase{R"({"type":"Ping","data":{"t":12.5}})", R"({"type":"Pong","data":{"t":12.5}})"},
                    AnswerCase{R"({"type":"Ping","data":{"t":-3}})", R"({"type":"Pong","data":{"t":-3}})"},
                    AnswerCase{R"({"type":"Ping","data":{"t":"12"}})", R"({"type":"Pong","data":{"t":null}})"},
                    AnswerCase{R"({"type":"Ping","data":{}})", R"({"type":"Pong","data":{"t":null}})"},
                    AnswerCase{R"({"type":"Ping"})", R"({"type":"Pong","data":{"t":null}})"},
                    AnswerCase{R"({"type":"Ping","data":[1]})", R"({"type":"Pong","data":{"t":null}})"}),
    test::case_names(&AnswerCase::name));

TEST(Clipboard, SetPutsTheTextThereAndSaysSoWithoutLoggingIt) {
  Fixture f;
  const std::string text = "Merhaba çğıİöşü \"quoted\"\nline two";
  const json message = {{"type", "SetClipboard"}, {"data", {{"text", text}}}};
  EXPECT_EQ(f.answer(message.dump()), std::vector<std::string>{R"({"type":"Clipboard","data":{"op":"set","ok":true}})"});
  EXPECT_EQ(f.clipboard->sets, std::vector<std::string>{text});
  EXPECT_EQ(f.log.str(), "[Clipboard] Set from a client: " + std::to_string(text.size()) + " bytes\n");
  EXPECT_EQ(f.log.str().find("Merhaba"), std::string::npos);
}

TEST(Clipboard, GetAnswersThePcsTextWithinTheTimeOut) {
  Fixture f;
  f.clipboard->content = "kopyalandı ✓";
  EXPECT_EQ(f.answer(R"({"type":"GetClipboard"})"),
            std::vector<std::string>{R"({"type":"Clipboard","data":{"op":"get","ok":true,"text":"kopyalandı ✓"}})"});
  EXPECT_EQ(f.clipboard->get_timeouts, std::vector<std::chrono::milliseconds>{CLIPBOARD_READ_TIMEOUT});
}

TEST(Clipboard, TextThatIsNotUtf8ComesBackReplaced) {
  Fixture f;
  f.clipboard->content = "a\xff" "b";
  EXPECT_EQ(f.answer(R"({"type":"GetClipboard","data":{"ignored":1}})"),
            std::vector<std::string>{"{\"type\":\"Clipboard\",\"data\":{\"op\":\"get\",\"ok\":true,\"text\":\"a\xEF\xBF\xBD" "b\"}}"});
}

TEST(Clipboard, FailuresAreAnsweredAndLogged) {
  Fixture f;
  f.clipboard->fail = "the PC's desktop cannot be reached";
  EXPECT_EQ(f.answer(R"({"type":"SetClipboard","data":{"text":"x"}})"),
            std::vector<std::string>{
                R"({"type":"Clipboard","data":{"op":"set","ok":false,"error":"the PC's desktop cannot be reached"}})"});
  EXPECT_EQ(f.answer(R"({"type":"GetClipboard"})"),
            std::vector<std::string>{
                R"({"type":"Clipboard","data":{"op":"get","ok":false,"error":"the PC's desktop cannot be reached"}})"});
  EXPECT_NE(f.log.str().find("[Clipboard] Set failed: the PC's desktop cannot be reached\n"), std::string::npos);
  EXPECT_NE(f.log.str().find("[Clipboard] Read failed: the PC's desktop cannot be reached\n"), std::string::npos);
}

class MalformedSet : public testing::TestWithParam<AnswerCase> {};

TEST_P(MalformedSet, IsRefusedWithItsReasonAndEndsNothing) {
  Fixture f;
  EXPECT_EQ(f.answer(GetParam().message), std::vector<std::string>{GetParam().answer});
  EXPECT_TRUE(f.clipboard->sets.empty());
  EXPECT_EQ(f.log.str(), "");
  // The same connection goes on: the next message is handled as ever.
  process_input(f.server.targets(), json::parse(R"({"type":"MouseMove","data":{"dx":1}})"), f.log);
  EXPECT_EQ(f.server.calls, test::Calls{"move_by 1 0"});
}

const std::string NOT_A_STRING =
    R"({"type":"Clipboard","data":{"op":"set","ok":false,"error":"text is missing or not a string"}})";

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedSet,
    testing::Values(AnswerCase{R"({"type":"SetClipboard"})", NOT_A_STRING},
                    AnswerCase{R"({"type":"SetClipboard","data":{}})", NOT_A_STRING},
                    AnswerCase{R"({"type":"SetClipboard","data":"text"})", NOT_A_STRING},
                    AnswerCase{R"({"type":"SetClipboard","data":[{"text":"a"}]})", NOT_A_STRING},
                    AnswerCase{R"({"type":"SetClipboard","data":{"text":null}})", NOT_A_STRING},
                    AnswerCase{R"({"type":"SetClipboard","data":{"text":42}})", NOT_A_STRING},
                    AnswerCase{R"({"type":"SetClipboard","data":{"text":["a"]}})", NOT_A_STRING},
                    AnswerCase{R"({"type":"SetClipboard","data":{"text":")" + std::string(64 * 1024 + 1, 'a') + "\"}}",
                               R"({"type":"Clipboard","data":{"op":"set","ok":false,"error":"the text is larger than 64 KiB"}})"}),
    test::case_names(&AnswerCase::name));

TEST(Clipboard, LargestTextIsTaken) {
  Fixture f;
  const json message = {{"type", "SetClipboard"}, {"data", {{"text", std::string(64 * 1024, 'a')}}}};
  EXPECT_EQ(f.answer(message.dump()), std::vector<std::string>{R"({"type":"Clipboard","data":{"op":"set","ok":true}})"});
}

TEST(Clipboard, WithoutAClipboardBothAreRefused) {
  Fixture f;
  f.server.devices.clipboard.reset();
  const std::string no = "this PC offers no clipboard";
  EXPECT_EQ(f.answer(R"({"type":"SetClipboard","data":{"text":"x"}})"),
            std::vector<std::string>{R"({"type":"Clipboard","data":{"op":"set","ok":false,"error":")" + no + "\"}}"});
  EXPECT_EQ(f.answer(R"({"type":"GetClipboard"})"),
            std::vector<std::string>{R"({"type":"Clipboard","data":{"op":"get","ok":false,"error":")" + no + "\"}}"});
}

TEST(Replies, OtherMessagesAreLeftToTheInputHandler) {
  Fixture f;
  for (const char* m : {R"({"type":"MouseMove"})", R"({"type":"ping"})", R"({"type":5})", R"({"data":{}})", "[1]",
                        R"({"type":"Pong","data":{"t":1}})", R"({"type":"Clipboard"})"}) {
    EXPECT_FALSE(answer_input(f.server.devices, json::parse(m), f.conn.channel, f.log)) << m;
  }
  EXPECT_TRUE(f.conn.sent.empty());
  EXPECT_TRUE(f.conn.posted.empty());
}

}  // namespace
}  // namespace vt::server
