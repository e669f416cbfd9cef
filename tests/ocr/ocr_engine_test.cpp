// The Tesseract engine on its own: text drawn on a private Xvfb by an X
// client with real fonts, cropped through the product's grabber and read
// with the installed language data. The engine holds no model until the
// first recognition and releases an idle one; none of that may change the
// text a user gets.

#include "platform/linux/tesseract_ocr.h"
#include "platform/screen_grabber.h"
#include "server/ocr/ocr_crop.h"
#include "tests/ocr/support/screen_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {
namespace {

using namespace std::chrono_literals;
constexpr int kWidth = 800, kHeight = 240;

// The crop of `box` as the OCR loop would send it to the engine, or nothing
// (with the reason in `why`) when this machine cannot show it.
std::optional<std::vector<std::uint8_t>> drawn_crop(const TextBox& box, std::string& why) {
  try {
    Xvfb x(kWidth, kHeight, 24);
    setenv("DISPLAY", x.display().c_str(), 1);
    ScreenText screen(x.display());
    screen.draw(box);
    auto grabber = platform::make_screen_grabber();
    const server::OcrRegion region{static_cast<double>(box.x) / kWidth, static_cast<double>(box.y) / kHeight,
                                   static_cast<double>(box.width) / kWidth, static_cast<double>(box.height) / kHeight};
    auto bmp = server::ocr_screenshot_crop(*grabber, region);
    if (!bmp) why = "the grabber gave no frame";
    return bmp;
  } catch (const std::exception& e) {
    why = std::string("no private X server with text: ") + e.what();
    return std::nullopt;
  }
}

bool installed(const std::string& code) {
  std::error_code ec;
  return std::filesystem::is_regular_file(platform::tessdata_dir() / (code + ".traineddata"), ec);
}

// Waits until the engine holds `count` models; false when it did not in 10 s.
bool settles_at(const platform::TesseractOcr& engine, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (engine.loaded_models() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct ShownText {
  std::string name;
  platform::OcrLanguage language;
  TextBox box;
  std::string expected;
};

class ReleasedModel : public testing::TestWithParam<ShownText> {};

TEST_P(ReleasedModel, GivesTheSameTextRightAfterStartAndAfterRelease) {
  const auto& c = GetParam();
  if (!installed(c.language.code)) GTEST_SKIP() << "no " << c.language.code << ".traineddata installed";
  std::string why;
  const auto bmp = drawn_crop(c.box, why);
  if (!bmp) GTEST_SKIP() << why;

  auto engine = platform::make_tesseract_engine(c.language, platform::tessdata_dir(), {}, 1s);
  ASSERT_EQ(engine->loaded_models(), 0u) << "the start-up load was kept";
  EXPECT_EQ(engine->recognize(*bmp), c.expected);

  ASSERT_TRUE(settles_at(*engine, 0)) << "the idle model was not released";
  EXPECT_EQ(engine->recognize(*bmp), c.expected);
  EXPECT_EQ(engine->loaded_models(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Screen, ReleasedModel,
    testing::Values(ShownText{"EnglishDarkOnLight",
                              {"eng", "English"},
                              {40, 40, 520, 40, {250, 250, 250}, {20, 20, 20}, "DejaVu Sans", 16, {"Open the settings window"}},
                              "Open the settings window"},
                    ShownText{"TurkishTwoLinesLightOnDark",
                              {"tur", "Turkish"},
                              {40, 100, 560, 70, {24, 28, 40}, {240, 240, 240}, "DejaVu Sans", 16,
                               {"Güçlü bir şifre oluşturun", "Dosyayı İndir ve çık"}},
                              "Güçlü bir şifre oluşturun Dosyayı İndir ve çık"}),
    [](const auto& p) { return p.param.name; });

const TextBox kEnglishBox{40, 40, 520, 40, {250, 250, 250}, {20, 20, 20}, "DejaVu Sans", 16, {"Save changes before closing"}};

// Several viewers' loops recognise at once right after start, and again
// while idle models are being released under them: every call returns the
// text, none throws.
TEST(LazyModel, ConcurrentRecognitionsAllGetTheText) {
  if (!installed("eng")) GTEST_SKIP() << "no eng.traineddata installed";
  std::string why;
  const auto bmp = drawn_crop(kEnglishBox, why);
  if (!bmp) GTEST_SKIP() << why;

  constexpr int kThreads = 4, kRounds = 6;
  auto engine = platform::make_tesseract_engine({"eng", "English"}, platform::tessdata_dir(), {}, 1ms);
  std::barrier start(kThreads);
  std::atomic<int> right{0};
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          try {
            if (engine->recognize(*bmp) == "Save changes before closing") ++right;
          } catch (const std::exception& e) {
            failures[static_cast<std::size_t>(t)] = e.what();
          }
          // Long enough for the housekeeper to release what is idle.
          std::this_thread::sleep_for(std::chrono::milliseconds(5 * (t + 1)));
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(right.load(), kThreads * kRounds);
  EXPECT_LE(engine->loaded_models(), platform::OCR_MAX_MODELS);
  EXPECT_TRUE(settles_at(*engine, 0));
}

struct BrokenData {
  std::string name;
  std::string content;  // of eng.traineddata; empty: no file at all
};

class StartUp : public testing::TestWithParam<BrokenData> {};

// The engine loads the data at creation, so what cannot be loaded is
// reported then (the server's start-up line) and not at the first use.
TEST_P(StartUp, ReportsDataThatCannotBeLoaded) {
  TempDir dir("vt-tessdata");
  if (!GetParam().content.empty()) std::ofstream(dir.path() / "eng.traineddata") << GetParam().content;
  try {
    platform::make_tesseract_engine({"eng", "English"}, dir.path());
    ADD_FAILURE() << "an engine was made without usable data";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Tesseract cannot load the English data from " + dir.path().string());
  }
}

INSTANTIATE_TEST_SUITE_P(Data, StartUp,
                         testing::Values(BrokenData{"Missing", ""},
                                         BrokenData{"NotTrainedData", "this is not a model\n"}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace vt::test
