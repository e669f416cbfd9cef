// Texts in both languages, the lookup with its fallbacks, and the rules that
// choose the language and the look.

#include "launcher/server_launcher.h"
#include "launcher/theme.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace vt::launcher {
namespace {

TEST(TextTable, BothLanguagesHaveTheSameFortyKeys) {
  ASSERT_EQ(STRINGS.size(), 2u);
  std::set<std::string> en, tr;
  for (const auto& [key, text] : STRINGS.at("en")) en.insert(key);
  for (const auto& [key, text] : STRINGS.at("tr")) tr.insert(key);
  EXPECT_EQ(en.size(), 40u);
  EXPECT_EQ(en, tr);
  for (const auto& [lang, table] : STRINGS) {
    for (const auto& [key, text] : table) {
      EXPECT_FALSE(text.empty()) << lang << " " << key;
      EXPECT_NE(text.back(), '\n') << lang << " " << key;
    }
  }
}

struct ExactText {
  const char* lang;
  const char* key;
  const char* text;
};

class TextTableExact : public ::testing::TestWithParam<ExactText> {};

// Written with the characters themselves, so a wrong escape in the table
// shows up here.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextTableExact,
    ::testing::Values(
        ExactText{"en", "status_starting", "Starting..."}, ExactText{"tr", "status_offline", "Sunucu Kapalı"},
        ExactText{"tr", "status_starting", "Başlatılıyor..."}, ExactText{"tr", "status_crashed", "Sunucu Çöktü"},
        ExactText{"tr", "status_failed", "Başlatılamadı"},
        ExactText{"tr", "sub_press_start", "Yayını başlatmak için START'a basın"},
        ExactText{"tr", "sub_crashed", "Süreç beklenmedik şekilde sonlandı"}, ExactText{"tr", "btn_start", "BAŞLAT"},
        ExactText{"tr", "btn_stop", "DURDUR"}, ExactText{"tr", "features", "ÖZELLİKLER"},
        ExactText{"tr", "copied", "Kopyalandı!"}, ExactText{"tr", "info_close", "Anladım!"},
        ExactText{"tr", "status_not_responding", "Sunucu Yanıt Vermiyor"},
        ExactText{"tr", "sub_not_responding", "Birkaç saniyedir 8000 portundan yanıt yok"},
        ExactText{"tr", "status_port_in_use", "8000 Portu Kullanımda"},
        ExactText{"tr", "sub_port_in_use", "%1 kullanıyor; kapatıp START'a basın"},
        ExactText{"tr", "sub_port_in_use_unknown", "Başka bir program kullanıyor; kapatıp START'a basın"},
        ExactText{"tr", "status_already_running", "Sunucu Zaten Çalışıyor"},
        ExactText{"tr", "sub_already_running", "Bu programın bir sunucusu 8000 portunda zaten yanıt veriyor"},
        ExactText{"tr", "sub_consent_not_asked", "Bir cihaz bağlandığında bilgisayar uzaktan denetim için izin ister"},
        ExactText{"tr", "sub_consent_waiting", "Bilgisayarda sorulduğunda uzaktan denetime izin verin"},
        ExactText{"tr", "sub_consent_refused", "Bilgisayar uzaktan denetimi reddetti; sonraki cihazda yeniden sorar"},
        ExactText{"en", "qr_placeholder", "Start server to\ngenerate QR"},
        ExactText{"tr", "qr_placeholder", "QR oluşturmak için\nsunucuyu başlatın"},
        ExactText{"en", "info_step3",
                  "Select a control mode from the web interface:\n•  Desktop Mode – mouse, keyboard & touchpad\n"
                  "•  Gamepad Mode – virtual Xbox 360 controller\n•  Stream Only – just watch the screen"},
        ExactText{"tr", "info_step3",
                  "Web arayüzünden bir kontrol modu seçin:\n•  Masaüstü Modu – fare, klavye ve touchpad\n"
                  "•  Gamepad Modu – sanal Xbox 360 kumandası\n•  Sadece İzle – yalnızca ekranı izleyin"},
        ExactText{"en", "info_step4",
                  "•  Audio – streams PC audio to your device\n•  OCR – real-time screen text translation\n"
                  "•  Quality – adjust from the web interface (Low / Medium / High)"},
        ExactText{"tr", "info_step4",
                  "•  Ses – PC sesini cihazınıza aktarır\n•  OCR – gerçek zamanlı ekran yazısı çevirisi\n"
                  "•  Kalite – web arayüzünden ayarlayın (Düşük / Orta / Yüksek)"},
        ExactText{"tr", "info_note",
                  "Her iki cihaz da aynı yerel ağda (Wi-Fi) olmalıdır. İnternet gerekmez."},
        ExactText{"tr", "info_step2",
                  "QR kodu telefonunuzla tarayın veya gösterilen URL'yi aynı Wi-Fi ağındaki herhangi bir "
                  "tarayıcıya girin."}));

TEST_P(TextTableExact, MatchesTheWrittenText) {
  const ExactText& c = GetParam();
  EXPECT_EQ(lookup_text(c.lang, c.key), c.text);
}

struct Lookup {
  const char* lang;
  const char* key;
  const char* shown;
};

class TextLookup : public ::testing::TestWithParam<Lookup> {};

INSTANTIATE_TEST_SUITE_P(Fallbacks, TextLookup,
                         ::testing::Values(Lookup{"tr", "btn_start", "BAŞLAT"}, Lookup{"en", "btn_start", "START"},
                                           Lookup{"de", "btn_start", "START"}, Lookup{"", "copy", "COPY"},
                                           Lookup{"en", "no_such_key", "no_such_key"},
                                           Lookup{"tr", "no_such_key", "no_such_key"},
                                           Lookup{"xx", "no_such_key", "no_such_key"}));

TEST_P(TextLookup, ShowsTheTableTextOrTheKey) {
  const Lookup& c = GetParam();
  EXPECT_EQ(lookup_text(c.lang, c.key), c.shown);
}

struct LocaleCase {
  const char* code;
  const char* lang;
};

class LanguageFromLocale : public ::testing::TestWithParam<LocaleCase> {};

INSTANTIATE_TEST_SUITE_P(Codes, LanguageFromLocale,
                         ::testing::Values(LocaleCase{"tr_TR.UTF-8", "tr"}, LocaleCase{"TR_TR", "tr"},
                                           LocaleCase{"tr", "tr"}, LocaleCase{"Tr_CY", "tr"},
                                           LocaleCase{"trk", "tr"}, LocaleCase{"en_US.UTF-8", "en"},
                                           LocaleCase{"en_TR", "en"}, LocaleCase{"ast_ES", "en"},
                                           LocaleCase{"t", "en"}, LocaleCase{"C", "en"}, LocaleCase{"", "en"}));

TEST_P(LanguageFromLocale, BeginsWithTrInAnyCase) {
  EXPECT_EQ(lang_from_locale_code(GetParam().code), GetParam().lang);
}

struct EnvCase {
  const char* lc_all;
  const char* lc_messages;
  const char* lang_var;
  const char* lang;
};

class LanguageFromEnvironment : public ::testing::TestWithParam<EnvCase> {
 protected:
  static void put(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
};

INSTANTIATE_TEST_SUITE_P(
    Variables, LanguageFromEnvironment,
    ::testing::Values(EnvCase{nullptr, nullptr, "tr_TR.UTF-8", "tr"}, EnvCase{nullptr, nullptr, nullptr, "en"},
                      EnvCase{"en_US.UTF-8", "tr_TR", "tr_TR", "en"}, EnvCase{"", "tr_TR", "en_US", "tr"},
                      EnvCase{nullptr, "", "tr_TR", "tr"}, EnvCase{"TR_tr", nullptr, "en_GB", "tr"}));

TEST_P(LanguageFromEnvironment, FirstSetVariableDecides) {
  const EnvCase& c = GetParam();
  put("LC_ALL", c.lc_all);
  put("LC_MESSAGES", c.lc_messages);
  put("LANG", c.lang_var);
  EXPECT_EQ(ServerLauncher::_detect_system_lang(), c.lang);
}

struct SchemeCase {
  std::optional<unsigned> portal;
  std::optional<std::string> gnome;
  bool light;
};

class LookFromColorScheme : public ::testing::TestWithParam<SchemeCase> {};

INSTANTIATE_TEST_SUITE_P(
    Answers, LookFromColorScheme,
    ::testing::Values(SchemeCase{2u, std::nullopt, true}, SchemeCase{1u, std::nullopt, false},
                      SchemeCase{1u, "'prefer-light'", false}, SchemeCase{0u, "'prefer-light'", true},
                      SchemeCase{0u, "'default'", false}, SchemeCase{0u, std::nullopt, false},
                      SchemeCase{std::nullopt, "'prefer-light'", true}, SchemeCase{std::nullopt, "'prefer-dark'", false},
                      SchemeCase{std::nullopt, "", false}, SchemeCase{std::nullopt, std::nullopt, false},
                      SchemeCase{7u, std::nullopt, false}));

TEST_P(LookFromColorScheme, LightOnlyWhenTheDesktopAsksForIt) {
  const SchemeCase& c = GetParam();
  EXPECT_EQ(light_from_color_scheme({c.portal, c.gnome}), c.light);
}

TEST(LookFromDesktop, DarkWithoutADesktopSession) {
  const char* names[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  std::optional<std::string> saved[2];
  for (int i = 0; i < 2; ++i) {
    if (const char* value = std::getenv(names[i])) saved[i] = value;
    unsetenv(names[i]);
  }
  EXPECT_FALSE(is_windows_light_theme());
  for (int i = 0; i < 2; ++i) {
    if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
  }
}

}  // namespace
}  // namespace vt::launcher
