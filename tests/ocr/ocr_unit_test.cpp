// The pure parts of screen text translation: the crop of a region, its BMP
// file, the profile's recognition language, the pieces of a long text and
// the cut of the log line.

#include "platform/linux/ocr_language.h"
#include "platform/linux/screen_text_module.h"
#include "platform/linux/translate_pieces.h"
#include "server/ocr/ocr_crop.h"
#include "server/ocr/ocr_loop.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

namespace vt::test {
namespace {

using server::CropBox;
using server::OcrRegion;

// An 800 × 600 BGRX frame in which every pixel tells its own position.
struct SyntheticFrame {
  static constexpr int W = 800, H = 600;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(static_cast<std::size_t>(W) * H * 4);
  SyntheticFrame() {
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * W + x) * 4];
        p[0] = static_cast<std::uint8_t>(x & 0xFF);
        p[1] = static_cast<std::uint8_t>(y & 0xFF);
        p[2] = static_cast<std::uint8_t>((x >> 8) | ((y >> 8) << 4));
        p[3] = 0xAB;  // the undefined X byte
      }
    }
  }
  server::PixelView view() const { return {W, H, static_cast<std::size_t>(W) * 4, 4, pixels.data()}; }
};

struct CropCase {
  std::string name;
  OcrRegion region;
  CropBox expected;
};

class CropExamples : public testing::TestWithParam<CropCase> {};

TEST_P(CropExamples, GivesTheBmpOfTheExpectedPixels) {
  const auto& c = GetParam();
  const SyntheticFrame frame;
  const CropBox box = server::crop_box(c.region, SyntheticFrame::W, SyntheticFrame::H);
  EXPECT_EQ(box, c.expected) << "got " << box.x << "," << box.y << " " << box.width << "x" << box.height;

  // Decoded by an independent reader, the file shows exactly those pixels.
  const auto bmp = server::encode_bmp(frame.view(), box);
  const cv::Mat decoded = cv::imdecode(cv::Mat(1, static_cast<int>(bmp.size()), CV_8UC1, const_cast<std::uint8_t*>(bmp.data())),
                                       cv::IMREAD_COLOR);
  ASSERT_FALSE(decoded.empty());
  ASSERT_EQ(decoded.cols, c.expected.width);
  ASSERT_EQ(decoded.rows, c.expected.height);
  int wrong = 0;
  for (int r = 0; r < decoded.rows; ++r) {
    for (int col = 0; col < decoded.cols; ++col) {
      const int x = c.expected.x + col, y = c.expected.y + r;
      const auto px = decoded.at<cv::Vec3b>(r, col);
      const cv::Vec3b want(static_cast<std::uint8_t>(x & 0xFF), static_cast<std::uint8_t>(y & 0xFF),
                           static_cast<std::uint8_t>((x >> 8) | ((y >> 8) << 4)));
      if (px != want) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Frame800x600, CropExamples,
    testing::Values(CropCase{"PlainConversion", {0.25, 0.5, 0.5, 0.25}, {200, 300, 400, 150}},
                    CropCase{"TruncatedNotRounded", {0.29, 0.1, 0.3, 0.2}, {231, 60, 240, 120}},
                    CropCase{"SizeCutToWhatIsLeft", {0.6, 0.7, 0.6, 0.5}, {480, 420, 320, 180}},
                    CropCase{"ZeroSizeRaisedToTen", {0, 0, 0, 0}, {0, 0, 10, 10}},
                    CropCase{"NegativeWidthRaisedToTen", {0.1, 0.1, -0.5, 0.3}, {80, 60, 10, 180}},
                    CropCase{"CornerClampedHeightEndsAtBottom", {-0.2, 1.5, 2, 2}, {0, 599, 800, 1}},
                    CropCase{"TenPixelsEndAtRightAndBottom", {0.99, 0.99, 0.1, 0.1}, {792, 594, 8, 6}},
                    CropCase{"HugeValuesStayInside", {1e300, -1e300, 1e300, 1e300}, {799, 0, 1, 600}}),
    [](const auto& p) { return p.param.name; });

TEST(Crop, RefusesANotANumberRegion) {
  EXPECT_THROW(server::crop_box({std::nan(""), 0, 0.5, 0.5}, 800, 600), std::invalid_argument);
}

TEST(Crop, ThreeByteRowsArePaddedToFour) {
  // 10 pixels of 3 bytes are 30 bytes, stored as 32 per row.
  const SyntheticFrame frame;
  const auto bmp = server::encode_bmp(frame.view(), {5, 5, 10, 10});
  EXPECT_EQ(bmp.size(), 54u + 32u * 10u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
}

struct LanguageCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::set<std::string> installed;
  std::string expected;  // code, or "" for no engine
};

class ProfileLanguage : public testing::TestWithParam<LanguageCase> {};

TEST_P(ProfileLanguage, TakesTheFirstInstalledLanguage) {
  const auto& c = GetParam();
  const auto wanted = platform::profile_languages([&](const char* name) -> const char* {
    const auto it = c.env.find(name);
    return it == c.env.end() ? nullptr : it->second.c_str();
  });
  const auto got = platform::first_installed(wanted, [&](const std::string& code) { return c.installed.count(code) > 0; });
  EXPECT_EQ(got ? got->code : "", c.expected);
}

const std::set<std::string> kEngTur{"eng", "tur"};

INSTANTIATE_TEST_SUITE_P(
    Locales, ProfileLanguage,
    testing::Values(LanguageCase{"TurkishLang", {{"LANG", "tr_TR.UTF-8"}}, kEngTur, "tur"},
                    LanguageCase{"EnglishTerritory", {{"LANG", "en_GB.UTF-8"}}, kEngTur, "eng"},
                    LanguageCase{"LcAllBeforeLang", {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "tr_TR.UTF-8"}}, kEngTur, "eng"},
                    LanguageCase{"LcMessagesBeforeLang", {{"LC_MESSAGES", "tr_TR"}, {"LANG", "en_US.UTF-8"}}, kEngTur, "tur"},
                    LanguageCase{"CLocaleIsEnglish", {{"LANG", "C"}}, kEngTur, "eng"},
                    LanguageCase{"PosixWithCodesetIsEnglish", {{"LC_ALL", "POSIX"}}, kEngTur, "eng"},
                    LanguageCase{"CUtf8IsEnglish", {{"LANG", "C.UTF-8"}}, kEngTur, "eng"},
                    LanguageCase{"NoLocaleIsEnglish", {}, kEngTur, "eng"},
                    LanguageCase{"MissingFirstFallsThrough", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de:tr:en"}}, kEngTur, "tur"},
                    LanguageCase{"LanguageListAfterLocale", {{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "fr_FR:en_US"}}, kEngTur, "eng"},
                    LanguageCase{"NothingInstalledOfTheProfile", {{"LANG", "de_DE.UTF-8"}}, kEngTur, ""},
                    LanguageCase{"EmptyValuesSkipped", {{"LC_ALL", ""}, {"LANG", "tr_TR.UTF-8"}}, kEngTur, "tur"},
                    LanguageCase{"ModifierIgnored", {{"LANG", "tr_TR.UTF-8@latin"}}, kEngTur, "tur"}),
    [](const auto& p) { return p.param.name; });

TEST(ProfileLanguage, FailureNamesTheMissingPackages) {
  const auto wanted = platform::profile_languages([](const char* name) -> const char* {
    return std::string(name) == "LANGUAGE" ? "de_DE:zh_TW" : nullptr;
  });
  EXPECT_EQ(platform::missing_language_text(wanted),
            "no recognition data installed for the profile's languages (German: package tesseract-ocr-deu; "
            "Chinese: package tesseract-ocr-chi-tra)");
}

struct PiecesCase {
  std::string name;
  std::string text;
  std::size_t limit;
  std::vector<std::string> expected;
};

class UrlPieces : public testing::TestWithParam<PiecesCase> {};

TEST_P(UrlPieces, CutsAtTheBestBoundaryThatFits) {
  const auto& c = GetParam();
  const auto pieces = platform::split_for_url(c.text, c.limit);
  EXPECT_EQ(pieces, c.expected);
  for (const auto& p : pieces) EXPECT_LE(platform::url_encoded_size(p), c.limit) << p;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlPieces,
    testing::Values(PiecesCase{"FitsWhole", "Hello world. Again.", 100, {"Hello world. Again."}},
                    // Each piece fits 20 encoded bytes; a space costs three.
                    PiecesCase{"SentenceEndFirst", "One two. Three four five", 20, {"One two.", "Three four five"}},
                    PiecesCase{"WordWhenNoSentenceEnd", "alpha beta gamma delta", 16, {"alpha beta", "gamma delta"}},
                    PiecesCase{"LongWordBetweenCodePoints", "ççççç", 12, {"çç", "çç", "ç"}},
                    PiecesCase{"WhitespaceOnly", "   \n ", 20, {}}),
    [](const auto& p) { return p.param.name; });

struct CutCase {
  std::string name;
  std::string text;
  std::size_t count;
  std::string expected;
};

class LogCut : public testing::TestWithParam<CutCase> {};

TEST_P(LogCut, CountsCodePoints) {
  EXPECT_EQ(server::first_code_points(GetParam().text, GetParam().count), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogCut,
    testing::Values(CutCase{"ShortKeptWhole", "Merhaba", 50, "Merhaba"},
                    CutCase{"TurkishLettersAreOneEach", "çğıİöşü abc", 4, "çğıİ"},
                    CutCase{"FourByteCodePoint", "a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},
                    CutCase{"BrokenSequenceByteByByte", "\xC3" "abc", 2, "\xC3" "a"}),
    [](const auto& p) { return p.param.name; });

// Without the screen text module the server still starts (the engine is a
// stand-in until its first use); each recognition and translation then fails
// saying which module is missing, and tries again the next time.
TEST(ScreenTextModule, AMissingModuleFailsEachRequestNamingIt) {
  const std::string missing = "velmora-tandrix-absent-text.so";
  const auto engine = platform::make_deferred_ocr_engine({"eng", "English"}, platform::tessdata_dir(), missing);
  const auto translator = platform::make_deferred_translator("auto", "tr", missing);
  EXPECT_EQ(engine->language_name(), "English");
  const std::vector<std::uint8_t> bmp(64, 0);
  const std::string why = "the screen text module " + missing + " cannot be loaded: ";
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      engine->recognize(bmp);
      ADD_FAILURE() << "recognised without the module";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(why, 0), 0u) << e.what();
    }
    try {
      translator->translate("Open the settings window");
      ADD_FAILURE() << "translated without the module";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(why, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace vt::test
