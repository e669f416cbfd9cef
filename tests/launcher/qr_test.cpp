// The QR code as a phone camera would read it: the exact address, its size
// and its two colours.

#include "launcher/qr.h"
#include "launcher/theme.h"
#include "support/launcher_harness.h"

#include <gtest/gtest.h>

#include <set>

namespace vt::launcher {
namespace {

using testing::decode_qr;
using testing::hex;

// Draws codes with make_qr_image for addresses of different lengths and checks their pixels before
// and after scale_for_display. The parameterised tests look at the raw image's side, border and
// first dark module, then decode the scaled image back to the text. The colour tests collect the
// distinct colours under each palette and try a colour name that does not parse.
struct QrCase {
  const char* address;
  int rendered_side;  // (modules + 4) * 5
};

class QrCode : public ::testing::TestWithParam<QrCase> {};

// The first two addresses have 21 and 20 characters and fit 25 modules a side, (25 + 4) * 5 = 145.
// The third has 27 characters and needs the next version with 29 modules, (29 + 4) * 5 = 165.
INSTANTIATE_TEST_SUITE_P(Addresses, QrCode,
                         ::testing::Values(QrCase{"http://127.0.0.1:8000", 145}, QrCase{"http://10.0.0.7:8000", 145},
                                           QrCase{"http://192.168.100.200:8000", 165}));

TEST_P(QrCode, SmallestVersionWithFiveByFiveModulesAndTwoModuleBorder) {
  const auto image = make_qr_image(GetParam().address, "#000000", "#ffffff");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), GetParam().rendered_side);
  EXPECT_EQ(image->height(), GetParam().rendered_side);
  // Quiet zone: the first 10 rows and columns are all background.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(image->pixelColor(i, image->height() / 2), QColor("#ffffff"));
    EXPECT_EQ(image->pixelColor(image->width() / 2, i), QColor("#ffffff"));
  }
  // The finder pattern's corner module starts right after it.
  EXPECT_EQ(image->pixelColor(10, 10), QColor("#000000"));
}

TEST_P(QrCode, DecodesBackToTheAddressInBothLooks) {
  for (const Palette* palette : {&DARK_THEME, &LIGHT_THEME}) {
    const auto image = make_qr_image(GetParam().address, palette->qr_fill, palette->qr_bg);
    ASSERT_TRUE(image);
    const QImage shown = scale_for_display(*image);
    // Raw sides of 145 and 165 both have to end up at this one display size.
    EXPECT_EQ(shown.size(), QSize(175, 175));
    EXPECT_EQ(decode_qr(shown), GetParam().address) << "look with background " << palette->qr_bg;
  }
}

TEST(QrCodeColours, WhiteOnDarkInTheDarkLookBlackOnWhiteInTheLight) {
  struct Look {
    const Palette* palette;
    std::set<std::string> colours;
  };
  for (const Look& look : {Look{&DARK_THEME, {"#ffffff", "#0f1419"}}, Look{&LIGHT_THEME, {"#000000", "#ffffff"}}}) {
    const auto image = make_qr_image("http://127.0.0.1:8000", look.palette->qr_fill, look.palette->qr_bg);
    ASSERT_TRUE(image);
    const QImage shown = scale_for_display(*image);
    std::set<std::string> seen;
    for (int y = 0; y < shown.height(); ++y) {
      for (int x = 0; x < shown.width(); ++x) seen.insert(hex(shown.pixelColor(x, y)));
    }
    // Comparing whole sets also rules out smoothing in the scaling, since blended edge pixels
    // would add colours between the two.
    EXPECT_EQ(seen, look.colours);
    EXPECT_EQ(hex(shown.pixelColor(0, 0)), hex(look.palette->qr_bg));
  }
}

TEST(QrCodeColours, UnknownColourMakesNoCode) { EXPECT_FALSE(make_qr_image("http://x", "not-a-colour", "#ffffff")); }

}  // namespace
}  // namespace vt::launcher
