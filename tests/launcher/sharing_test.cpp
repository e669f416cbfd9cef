// The connection address while Online: the copy with its confirmation and
// the QR code in the right panel.

#include "launcher/ui_parts.h"
#include "support/launcher_harness.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>

namespace vt::launcher {
namespace {

using namespace testing;

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("VT_STANDIN_LOG"); }
  void TearDown() override {
    launcher_.reset();
    EXPECT_TRUE(no_children_left());
  }

  // Opens a launcher, presses start and returns it once the server runs. The reference is valid
  // until launcher_ is reset. An empty generator leaves the launcher with its usual drawing. The
  // wait is an EXPECT, so after a timeout the caller still gets a launcher, but one that is not
  // online.
  ServerLauncher& online(bool light = false, const std::string& lang = "en", QrGenerator generator = {}) {
    LauncherSettings settings = test_settings(standin_serve(), dir_.path(), light, lang);
    // Set before construction, because the settings are moved into the launcher there.
    settings.qr_generator = std::move(generator);
    launcher_ = std::make_unique<ServerLauncher>(std::move(settings));
    click(launcher_->start_btn);
    EXPECT_TRUE(wait_until([&] { return launcher_->server_running; }, 3000));
    return *launcher_;
  }

  TempDir dir_;
  std::unique_ptr<ServerLauncher> launcher_;
};

class CopyTarget : public SharingTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Labels, CopyTarget, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "CopyLabel" : "UrlLabel");
                         });

TEST_P(CopyTarget, ClickCopiesTheAddressAndConfirmsFor1500Ms) {
  ServerLauncher& l = online();
  // Other text goes in first, so the check below cannot pass on an address left by an earlier
  // copy.
  QGuiApplication::clipboard()->setText("something else");
  click(GetParam() ? l.copy_label : l.url_label);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), l.url);
  EXPECT_EQ(l.copy_label->text(), "Copied!");
  EXPECT_EQ(fg_name(l.copy_label), "#00d68f");
  // At 1.2 s the confirmation must still stand; the wait after it allows one more second, so the
  // label has to return between about 1.2 and 2.2 s.
  pump(1200);
  EXPECT_EQ(l.copy_label->text(), "Copied!");
  ASSERT_TRUE(wait_until([&] { return l.copy_label->text() == "COPY"; }, 1000));
  EXPECT_EQ(fg_name(l.copy_label), "#8892a0");
}

TEST_F(SharingTest, TwoClicksOneSecondApartReturnHalfASecondAfterTheSecond) {
  ServerLauncher& l = online(true);
  click(l.url_label);
  pump(1000);
  click(l.url_label);
  // About 1.25 s after the first click. The wait below ends at about 1.95 s, so the first timer at
  // 1.5 s can satisfy it but the second at 2.5 s cannot.
  pump(250);
  EXPECT_EQ(l.copy_label->text(), "Copied!");
  // The first click's timer fires 1.5 s after it, 0.5 s after the second.
  ASSERT_TRUE(wait_until([&] { return l.copy_label->text() == "COPY"; }, 700));
  EXPECT_EQ(fg_name(l.copy_label), hex(LIGHT_THEME.text_dim));
}

TEST_F(SharingTest, LanguageSwitchDuringTheConfirmationLeavesItUntilItsTimer) {
  ServerLauncher& l = online();
  click(l.copy_label);
  click(l.lang_btn);
  EXPECT_EQ(l.copy_label->text(), "Copied!");
  // The rest of the window changes language at once; the confirmation alone stays in the old one.
  EXPECT_EQ(l.status_text->text(), "Sunucu Aktif");
  ASSERT_TRUE(wait_until([&] { return l.copy_label->text() != "Copied!"; }, 2000));
  // The timer picks the text for the language in force when it fires, not the one at the click.
  EXPECT_EQ(l.copy_label->text(), "KOPYALA");

  click(l.url_label);
  EXPECT_EQ(l.copy_label->text(), "Kopyalandı!");
  click(l.lang_btn);
  EXPECT_EQ(l.copy_label->text(), "Kopyalandı!");
  ASSERT_TRUE(wait_until([&] { return l.copy_label->text() == "COPY"; }, 2000));
}

class QrLook : public SharingTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Looks, QrLook, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "Light" : "Dark");
                         });

TEST_P(QrLook, OnlineShowsTheAddressAsAReadableCode) {
  ServerLauncher& l = online(GetParam());
  // Going online and showing the code are separate steps, as the image arrives later.
  ASSERT_TRUE(wait_until([&] { return l.qr_display->isVisible(); }, 3000));
  EXPECT_FALSE(l.qr_placeholder->isVisible());
  ASSERT_TRUE(l.qr_img);
  EXPECT_EQ(l.qr_img->size(), QSize(175, 175));
  // Grabs the label as painted, so the decoding covers what the user sees and not just the stored
  // image.
  const QImage shown = l.qr_image_label->grab().toImage();
  EXPECT_EQ(decode_qr(shown), l.url);
  EXPECT_EQ(decode_qr(shown), l.url_label->text().toStdString());
  std::set<std::string> colours;
  // Colours are counted in the stored pixmap, where the label's own background cannot add to them.
  const QImage code = l.qr_img->toImage();
  for (int y = 0; y < code.height(); ++y) {
    for (int x = 0; x < code.width(); ++x) colours.insert(hex(code.pixelColor(x, y)));
  }
  const std::set<std::string> expected =
      GetParam() ? std::set<std::string>{"#000000", "#ffffff"} : std::set<std::string>{"#ffffff", "#0f1419"};
  EXPECT_EQ(colours, expected);
  EXPECT_EQ(l.qr_caption->text(), "Scan to connect");
  EXPECT_EQ(fg_name(l.qr_caption), hex(GetParam() ? LIGHT_THEME.text_dim : DARK_THEME.text_dim));
}

// A generator whose first call waits until the test releases it; later calls
// answer at once. The first call's code says "stale" so that it can be told
// apart from a fresh one.
struct HeldGenerator {
  // The three states are shared because the launcher may still run the generator after the test's
  // local HeldGenerator is gone.
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> first_done = std::make_shared<std::atomic<bool>>(false);

  // Call it once per object, as a promise gives out its future a single time. The returned
  // function does not hold the promise, so if a test returns early, destroying the promise ends
  // the wait and teardown does not hang.
  QrGenerator generator() const {
    // A shared future can be copied, which std::function requires of what it stores.
    auto released = release->get_future().share();
    return [released, calls = calls, first_done = first_done](const std::string& text, const QString& fill,
                                                              const QString& background) {
      // fetch_add returns the count before the call, so exactly one call sees 0 even if two
      // overlap.
      if (calls->fetch_add(1) == 0) {
        released.wait();
        auto image = make_qr_image("stale", fill, background);
        // Set before the image is returned, so waiting tests must pump a little longer for the
        // delivery itself.
        first_done->store(true);
        return image;
      }
      return make_qr_image(text, fill, background);
    };
  }
};

TEST_F(SharingTest, StopBeforeTheImageIsReadyKeepsThePlaceholder) {
  HeldGenerator held;
  ServerLauncher& l = online(false, "en", held.generator());
  ASSERT_TRUE(click_stop_and_wait(l));
  // Released after the stop has finished, so the image arrives at a launcher that is offline
  // again.
  held.release->set_value();
  ASSERT_TRUE(wait_until([&] { return held.first_done->load(); }, 2000));
  // Gives a wrongly accepted image time to reach the window before the placeholder is checked.
  pump(200);
  EXPECT_TRUE(l.qr_placeholder->isVisible());
  EXPECT_FALSE(l.qr_display->isVisible());
  EXPECT_FALSE(l.qr_img);
}

TEST_F(SharingTest, ImageFromAnEarlierStartIsDropped) {
  HeldGenerator held;
  ServerLauncher& l = online(false, "en", held.generator());
  ASSERT_TRUE(click_stop_and_wait(l));
  // The second start makes the second generator call, which answers at once while the first is
  // still held.
  click(l.start_btn);
  ASSERT_TRUE(wait_until([&] { return l.qr_display->isVisible(); }, 3000));
  held.release->set_value();
  ASSERT_TRUE(wait_until([&] { return held.first_done->load(); }, 2000));
  pump(200);
  // Had the late image replaced the current one, this would decode to "stale".
  EXPECT_EQ(decode_qr(l.qr_image_label->grab().toImage()), l.url);
  ASSERT_TRUE(click_stop_and_wait(l));
}

// A slow machine: the window closes while its code is still being drawn, and
// the program ends right after, as the launcher's does. The drawing is waited
// for instead of running on into the program's teardown, where it crashed.
// The check is this process's own exit: ctest runs each test alone.
TEST_F(SharingTest, ClosingWhileTheCodeIsDrawnLetsTheProgramEndCleanly) {
  auto drawing = std::make_shared<std::atomic<bool>>(false);
  online(false, "en", [drawing](const std::string& text, const QString& fill, const QString& background) {
    drawing->store(true);
    std::optional<QImage> image;
    // Draws real codes over and over for 800 ms, so that work is under way when the window closes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    while (std::chrono::steady_clock::now() < until) image = make_qr_image(text, fill, background);
    return image;
  });
  // Without this wait the launcher could be gone before the drawing began, and the test would show
  // nothing.
  ASSERT_TRUE(wait_until([&] { return drawing->load(); }, 2000));
  // Reset here in the middle of the drawing; the second reset in TearDown then has nothing to do.
  launcher_.reset();
}

TEST_F(SharingTest, WithoutAGeneratorOnlineKeepsThePlaceholderAndCopyWorks) {
  // An empty optional stands for a code that could not be made.
  ServerLauncher& l = online(false, "en", [](const std::string&, const QString&, const QString&) {
    return std::optional<QImage>();
  });
  pump(500);
  EXPECT_TRUE(l.qr_placeholder->isVisible());
  EXPECT_FALSE(l.qr_display->isVisible());
  EXPECT_TRUE(l.url_row->isVisible());
  click(l.url_label);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), l.url);
  EXPECT_EQ(l.copy_label->text(), "Copied!");
}

TEST_F(SharingTest, ThrowingGeneratorIsTolerated) {
  // The return type is spelled out because a body that only throws would be deduced as void. The
  // launcher has to catch the exception itself, as one that leaves a thread's function ends the
  // program.
  ServerLauncher& l = online(false, "en", [](const std::string&, const QString&, const QString&) -> std::optional<QImage> {
    throw std::runtime_error("no QR support");
  });
  pump(500);
  EXPECT_TRUE(l.qr_placeholder->isVisible());
  EXPECT_EQ(l.status_text->text(), "Server Online");
}

TEST_F(SharingTest, CrashWhileShowingTheCodeBringsThePlaceholderBack) {
  LauncherSettings settings = test_settings(standin_die_after_3s(), dir_.path());
  launcher_ = std::make_unique<ServerLauncher>(std::move(settings));
  ServerLauncher& l = *launcher_;
  click(l.start_btn);
  ASSERT_TRUE(wait_until([&] { return l.qr_display->isVisible(); }, 3000));
  ASSERT_TRUE(wait_until([&] { return l.status_text->text() == "Server Crashed"; }, 5000));
  EXPECT_FALSE(l.qr_display->isVisible());
  EXPECT_TRUE(l.qr_placeholder->isVisible());
  EXPECT_FALSE(l.url_row->isVisible());
}

}  // namespace
}  // namespace vt::launcher
