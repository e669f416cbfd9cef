// Screen text translation end to end: the real executable on a private
// Xvfb, text drawn there by an X client with real fonts, Tesseract with the
// installed language data, and a stand-in translation service on loopback.

#include "tests/e2e/server_fixture.h"
#include "tests/ocr/support/fake_translate_server.h"
#include "tests/ocr/support/screen_text.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vt::test {
namespace {

constexpr int kWidth = 1280, kHeight = 720;

ChildOptions server_options(const FakeTranslateServer& translator, const std::string& lang) {
  ChildOptions options;
  options.env["VELMORA_TRANSLATE_URL"] = translator.base_url();
  options.env["LANG"] = lang;
  options.unset_env = {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "TESSDATA_PREFIX"};
  return options;
}

std::string update_ocr(const TextBox& box, bool enabled = true) {
  nlohmann::json m = {{"type", "UpdateOCR"},
                      {"data",
                       {{"enabled", enabled},
                        {"rect",
                         {{"x", static_cast<double>(box.x) / kWidth},
                          {"y", static_cast<double>(box.y) / kHeight},
                          {"w", static_cast<double>(box.width) / kWidth},
                          {"h", static_cast<double>(box.height) / kHeight}}}}}};
  return m.dump();
}

// The next OCRResult, or null JSON when none came in time.
// The next message other than the pointer's, which the channel sends to
// every connection.
nlohmann::json next_result(WsClient& client, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return nullptr;
    const auto text = client.read(left);
    if (!text) return nullptr;
    auto message = nlohmann::json::parse(*text);
    if (!message.is_object() || message.value("type", "") != "Pointer") return message;
  }
}

struct ShownText {
  std::string name;
  std::string lang;
  TextBox box;
  std::string expected;
};

class DrawnText : public testing::TestWithParam<ShownText> {};

TEST_P(DrawnText, ArrivesRecognisedWithItsTranslation) {
  const auto& c = GetParam();
  FakeTranslateServer translator;
  ServerRun run(kWidth, kHeight, server_options(translator, c.lang));
  ASSERT_TRUE(run.ready) << run.server->output();
  run.desktop.warp_pointer(kWidth - 1, kHeight - 1);
  ScreenText screen(run.xvfb.display());
  screen.draw(c.box);

  WsClient client;
  client.send_text(update_ocr(c.box));
  const auto result = next_result(client, 20s);
  ASSERT_FALSE(result.is_null()) << run.server->output();
  EXPECT_EQ(result.dump(), nlohmann::json({{"type", "OCRResult"},
                                           {"original", c.expected},
                                           {"translated", FakeTranslateServer::translation_of(c.expected)}})
                               .dump());
  EXPECT_EQ(translator.texts(), std::vector<std::string>{c.expected});
  EXPECT_TRUE(run.server->wait_for_output("[OCR] Sent: " + FakeTranslateServer::translation_of(c.expected).substr(0, 10), 2s))
      << run.server->output();
}

INSTANTIATE_TEST_SUITE_P(
    Screen, DrawnText,
    testing::Values(
        ShownText{"EnglishDarkOnLight", "en_US.UTF-8",
                  {120, 100, 520, 40, {250, 250, 250}, {20, 20, 20}, "DejaVu Sans", 16, {"Open the settings window"}},
                  "Open the settings window"},
        ShownText{"EnglishLightOnDark", "en_US.UTF-8",
                  {120, 200, 520, 40, {30, 30, 36}, {235, 235, 235}, "DejaVu Sans", 14, {"Save changes before closing"}},
                  "Save changes before closing"},
        ShownText{"TurkishTwoLinesLightOnDark", "tr_TR.UTF-8",
                  {120, 300, 560, 70, {24, 28, 40}, {240, 240, 240}, "DejaVu Sans", 16,
                   {"Güçlü bir şifre oluşturun", "Dosyayı İndir ve çık"}},
                  "Güçlü bir şifre oluşturun Dosyayı İndir ve çık"}),
    [](const auto& p) { return p.param.name; });

TEST(OcrLog, ATranslationWithANewlineAndAnEscapeIsOneEscapedLine) {
  FakeTranslateServer translator;
  const std::string answer = "first line\n[OCR] Sent: forged line\x1b[2J...";
  translator.set_answer(answer);
  ServerRun run(kWidth, kHeight, server_options(translator, "en_US.UTF-8"));
  ASSERT_TRUE(run.ready) << run.server->output();
  run.desktop.warp_pointer(kWidth - 1, kHeight - 1);
  ScreenText screen(run.xvfb.display());
  const TextBox box{120, 100, 520, 40, {250, 250, 250}, {20, 20, 20}, "DejaVu Sans", 16, {"Open the settings window"}};
  screen.draw(box);

  WsClient client;
  client.send_text(update_ocr(box));
  const auto result = next_result(client, 20s);
  ASSERT_FALSE(result.is_null()) << run.server->output();
  // The client gets the translation as the service sent it...
  EXPECT_EQ(result["translated"], answer);
  ASSERT_TRUE(run.server->wait_for_output("[OCR] Sent: ", 2s)) << run.server->output();
  // ...the log one line, with the control characters written out.
  const std::string out = run.server->output();
  EXPECT_NE(out.find("\n[OCR] Sent: first line\\x0a[OCR] Sent: forged line\\x1b[2J......\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find("\n[OCR] Sent: forged"), std::string::npos) << out;
}

struct ServiceFault {
  std::string name;
  FakeTranslateServer::Mode mode;
  std::string error;
};

class TranslationFault : public testing::TestWithParam<ServiceFault> {};

TEST_P(TranslationFault, IsLoggedAndTheNextTextStillArrives) {
  const auto& c = GetParam();
  FakeTranslateServer translator;
  translator.set_mode(c.mode);
  ServerRun run(kWidth, kHeight, server_options(translator, "en_US.UTF-8"));
  ASSERT_TRUE(run.ready) << run.server->output();
  run.desktop.warp_pointer(kWidth - 1, kHeight - 1);
  ScreenText screen(run.xvfb.display());
  TextBox box{100, 100, 480, 40, {255, 255, 255}, {0, 0, 0}, "DejaVu Sans", 16, {"First message here"}};
  screen.draw(box);

  WsClient client;
  client.send_text(update_ocr(box));
  EXPECT_TRUE(run.server->wait_for_output("[OCR] Error: " + c.error, 20s)) << run.server->output();
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);

  // The service recovers and the screen shows a new text: it arrives.
  translator.set_mode(FakeTranslateServer::Mode::translate);
  box.lines = {"Second message here"};
  screen.draw(box);
  const auto result = next_result(client, 20s);
  ASSERT_FALSE(result.is_null()) << run.server->output();
  EXPECT_EQ(result["original"], "Second message here");
  EXPECT_EQ(result["translated"], FakeTranslateServer::translation_of("Second message here"));
  // The failed text was asked for once only.
  const auto asked = translator.texts();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "First message here"), 1) << run.server->output();
  EXPECT_TRUE(run.server->running());
}

INSTANTIATE_TEST_SUITE_P(
    Service, TranslationFault,
    testing::Values(ServiceFault{"Unavailable", FakeTranslateServer::Mode::unavailable,
                                 "translation service answered HTTP 503\n"},
                    ServiceFault{"Hangs", FakeTranslateServer::Mode::hang,
                                 "translation service did not answer within 5 s\n"},
                    ServiceFault{"Garbage", FakeTranslateServer::Mode::garbage,
                                 "translation service sent an answer of unknown form\n"}),
    [](const auto& p) { return p.param.name; });

struct Profile {
  std::string name;
  std::string lang;
  bool ocr;
  std::string line;
};

class ProfileHealth : public testing::TestWithParam<Profile> {};

TEST_P(ProfileHealth, ReportsTheEngineAndItsLanguage) {
  const auto& c = GetParam();
  FakeTranslateServer translator;
  ServerRun run(kWidth, kHeight, server_options(translator, c.lang));
  ASSERT_TRUE(run.ready) << run.server->output();
  const auto health = nlohmann::json::parse(http_request("GET", "/api/health").body);
  EXPECT_EQ(health["ocr"], c.ocr);
  EXPECT_NE(run.server->output().find(c.line), std::string::npos) << run.server->output();
  if (c.ocr) return;

  // Without an engine the loop stays idle: switched on over drawn text,
  // nothing is recognised, translated or sent.
  ScreenText screen(run.xvfb.display());
  TextBox box{100, 100, 480, 40, {255, 255, 255}, {0, 0, 0}, "DejaVu Sans", 16, {"Nobody reads this"}};
  screen.draw(box);
  WsClient client;
  client.send_text(update_ocr(box));
  EXPECT_TRUE(next_result(client, 4s).is_null());
  EXPECT_TRUE(translator.texts().empty());
  EXPECT_EQ(run.server->output().find("[OCR]"), std::string::npos) << run.server->output();
}

INSTANTIATE_TEST_SUITE_P(
    Locales, ProfileHealth,
    testing::Values(Profile{"Turkish", "tr_TR.UTF-8", true, "OCR Engine Initialized: Turkish\n"},
                    Profile{"English", "en_GB.UTF-8", true, "OCR Engine Initialized: English\n"},
                    Profile{"GermanNotInstalled", "de_DE.UTF-8", false,
                            "OCR Engine Init Failed: no recognition data installed for the profile's languages "
                            "(German: package tesseract-ocr-deu)\n"}),
    [](const auto& p) { return p.param.name; });

// Whether the process maps a file whose name starts with `library`.
bool maps_library(pid_t pid, const std::string& library) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/" + library) != std::string::npos;
}

// Tesseract, Leptonica and libcurl are loaded with the first recognition:
// a server that has read no screen text does not carry them, and the first
// text still arrives recognised and translated.
TEST(ScreenTextLibraries, AreLoadedWithTheFirstRecognition) {
  FakeTranslateServer translator;
  ServerRun run(kWidth, kHeight, server_options(translator, "en_US.UTF-8"));
  ASSERT_TRUE(run.ready) << run.server->output();
  EXPECT_TRUE(run.server->wait_for_output("OCR Engine Initialized: English\n", 5s)) << run.server->output();
  EXPECT_EQ(http_request("GET", "/api/health").status, 200);
  const pid_t pid = run.server->pid();
  for (const char* library : {"libtesseract.so", "liblept.so", "libcurl"}) {
    EXPECT_FALSE(maps_library(pid, library)) << library << " is loaded before any screen text";
  }

  run.desktop.warp_pointer(kWidth - 1, kHeight - 1);
  ScreenText screen(run.xvfb.display());
  const TextBox box{120, 100, 520, 40, {250, 250, 250}, {20, 20, 20}, "DejaVu Sans", 16, {"Open the settings window"}};
  screen.draw(box);
  WsClient client;
  client.send_text(update_ocr(box));
  const auto result = next_result(client, 20s);
  ASSERT_FALSE(result.is_null()) << run.server->output();
  EXPECT_EQ(result["original"], "Open the settings window");
  EXPECT_EQ(result["translated"], FakeTranslateServer::translation_of("Open the settings window"));
  for (const char* library : {"libtesseract.so", "liblept.so", "libcurl"}) {
    EXPECT_TRUE(maps_library(pid, library)) << library << " is not loaded after the first text";
  }
}

}  // namespace
}  // namespace vt::test
