/*
 * Holds the launcher's colours and texts as constant tables, with the pure functions that choose
 * between them. A locale code passes through lang_from_locale_code to become a table name, and
 * lookup_text uses that name together with a text key to find the string to show.
 * light_from_color_scheme reduces the desktop's answers to one bool, true for the light look. The
 * functions read nothing but their arguments and the tables and keep no state, so their order does
 * not matter; STRINGS is built during static initialisation, though, so initialisers of statics in
 * other source files must not call lookup_text.
 */
#include "launcher/theme.h"

#include <algorithm>
#include <cctype>

namespace vt::launcher {

// The `extern` declaration in the header gives this object external linkage; a namespace-scope
// const is otherwise local to its source file. The initialisers must keep the order in which
// Palette declares its fields, and a field left out becomes a null pointer, not a compile error.
// Supervision reads status colours through a pointer to member (`T.*look.colour`), so one state
// look yields a different colour from each palette.
const Palette DARK_THEME = {
    .bg = "#080b10",
    .panel = "#0f1419",
    .input_bg = "#1a1f26",
    .accent = "#00d4aa",
    .accent_hover = "#00f5c4",
    .text = "#e4e8ec",
    .text_dim = "#8892a0",
    .text_muted = "#4a5568",
    .success = "#00d68f",
    .warning = "#ffaa00",
    .danger = "#ff5c5c",
    .border = "#1e2530",
    .qr_fill = "white",
    .qr_bg = "#0f1419",
    .btn_start_text = "#000000",
    .feature_bg = "#131a22",
    .feature_border = "#1e2530",
};

// Here qr_fill is darker than qr_bg, the reverse of the dark look, so code drawing with the pair
// cannot assume which is the lighter. In both palettes qr_bg repeats panel and feature_border
// repeats border, but as separate literals: changing one leaves its twin behind.
const Palette LIGHT_THEME = {
    .bg = "#eef1f5",
    .panel = "#ffffff",
    .input_bg = "#f5f6f8",
    .accent = "#00a884",
    .accent_hover = "#00c49a",
    .text = "#1a2030",
    .text_dim = "#5a6478",
    .text_muted = "#9aa0b0",
    .success = "#00a86b",
    .warning = "#cc8800",
    .danger = "#dd3344",
    .border = "#d4d8e0",
    .qr_fill = "#000000",
    .qr_bg = "#ffffff",
    .btn_start_text = "#ffffff",
    .feature_bg = "#f0f2f6",
    .feature_border = "#d4d8e0",
};

// A new key belongs in both languages, because lookup_text does not go on to English when the
// Turkish table lacks one. `%1` in sub_port_in_use must survive translation: QString::arg puts the
// name of the port's holder there. A key entered twice raises no error; the map keeps just one of
// the entries. The transparent std::less<> lets find() take a string_view without building a
// std::string first.
const std::map<std::string, TextTable, std::less<>> STRINGS = {
    {"en",
     {
         {"status_offline", "Server Offline"},
         {"status_online", "Server Online"},
         {"status_starting", "Starting..."},
         {"status_crashed", "Server Crashed"},
         {"status_failed", "Failed to Start"},
         {"sub_press_start", "Press START to begin streaming"},
         {"sub_initializing", "Initializing server components"},
         {"sub_streaming", "Streaming on local network"},
         {"sub_crashed", "Process exited unexpectedly"},
         {"sub_failed", "Check the program runtime and its dependencies"},
         {"status_not_responding", "Server Not Responding"},
         {"sub_not_responding", "No answer on port 8000 for a few seconds"},
         {"sub_consent_not_asked", "The PC asks to allow the remote control when a device connects"},
         {"sub_consent_waiting", "Allow the remote control on the PC when it asks"},
         {"sub_consent_refused", "The PC refused the remote control; it asks again for the next device"},
         {"status_port_in_use", "Port 8000 In Use"},
         {"sub_port_in_use", "Taken by %1; close it, then press START"},
         {"sub_port_in_use_unknown", "Taken by another program; close it, then press START"},
         {"status_already_running", "Server Already Running"},
         {"sub_already_running", "A server of this program already answers on port 8000"},
         {"btn_start", "START"},
         {"btn_stop", "STOP"},
         {"qr_placeholder", "Start server to\ngenerate QR"},
         {"qr_scan", "Scan with phone"},
         {"qr_connect", "Scan to connect"},
         {"footer_network", "Connect from any device on the same network"},
         {"copied", "Copied!"},
         {"copy", "COPY"},
         {"features", "FEATURES"},
         {"info_title", "How to Use"},
         {"info_step1_title", "1. Start the Server"},
         {"info_step1",
          "Click the START button to launch the streaming server. The server will start on your local network."},
         {"info_step2_title", "2. Connect Your Device"},
         {"info_step2",
          "Scan the QR code with your phone or enter the URL shown in any browser on the same Wi-Fi network."},
         {"info_step3_title", "3. Choose Your Mode"},
         {"info_step3",
          "Select a control mode from the web interface:\n"
          "\u2022  Desktop Mode \u2013 mouse, keyboard & touchpad\n"
          "\u2022  Gamepad Mode \u2013 virtual Xbox 360 controller\n"
          "\u2022  Stream Only \u2013 just watch the screen"},
         {"info_step4_title", "4. Extra Features"},
         {"info_step4",
          "\u2022  Audio \u2013 streams PC audio to your device\n"
          "\u2022  OCR \u2013 real-time screen text translation\n"
          "\u2022  Quality \u2013 adjust from the web interface (Low / Medium / High)"},
         {"info_note", "Both devices must be on the same local network (Wi-Fi). No internet required."},
         {"info_close", "Got it!"},
     }},
    {"tr",
     {
         {"status_offline", "Sunucu Kapal\u0131"},
         {"status_online", "Sunucu Aktif"},
         {"status_starting", "Ba\u015flat\u0131l\u0131yor..."},
         {"status_crashed", "Sunucu \u00c7\u00f6kt\u00fc"},
         {"status_failed", "Ba\u015flat\u0131lamad\u0131"},
         {"sub_press_start", "Yay\u0131n\u0131 ba\u015flatmak i\u00e7in START'a bas\u0131n"},
         {"sub_initializing", "Sunucu bile\u015fenleri haz\u0131rlan\u0131yor"},
         {"sub_streaming", "Yerel a\u011fda yay\u0131n yap\u0131l\u0131yor"},
         {"sub_crashed", "S\u00fcre\u00e7 beklenmedik \u015fekilde sonland\u0131"},
         {"sub_failed", "Program \u00e7al\u0131\u015fma ortam\u0131n\u0131 ve ba\u011f\u0131ml\u0131l\u0131klar\u0131n\u0131 "
                        "kontrol edin"},
         {"status_not_responding", "Sunucu Yan\u0131t Vermiyor"},
         {"sub_not_responding", "Birka\u00e7 saniyedir 8000 portundan yan\u0131t yok"},
         {"sub_consent_not_asked", "Bir cihaz ba\u011fland\u0131\u011f\u0131nda bilgisayar uzaktan denetim i\u00e7in izin ister"},
         {"sub_consent_waiting", "Bilgisayarda soruldu\u011funda uzaktan denetime izin verin"},
         {"sub_consent_refused", "Bilgisayar uzaktan denetimi reddetti; sonraki cihazda yeniden sorar"},
         {"status_port_in_use", "8000 Portu Kullan\u0131mda"},
         {"sub_port_in_use", "%1 kullan\u0131yor; kapat\u0131p START'a bas\u0131n"},
         {"sub_port_in_use_unknown", "Ba\u015fka bir program kullan\u0131yor; kapat\u0131p START'a bas\u0131n"},
         {"status_already_running", "Sunucu Zaten \u00c7al\u0131\u015f\u0131yor"},
         {"sub_already_running", "Bu program\u0131n bir sunucusu 8000 portunda zaten yan\u0131t veriyor"},
         {"btn_start", "BA\u015eLAT"},
         {"btn_stop", "DURDUR"},
         {"qr_placeholder", "QR olu\u015fturmak i\u00e7in\nsunucuyu ba\u015flat\u0131n"},
         {"qr_scan", "Telefonla taray\u0131n"},
         {"qr_connect", "Ba\u011flanmak i\u00e7in taray\u0131n"},
         {"footer_network", "Ayn\u0131 a\u011fdaki herhangi bir cihazdan ba\u011flan\u0131n"},
         {"copied", "Kopyaland\u0131!"},
         {"copy", "KOPYALA"},
         {"features", "\u00d6ZELL\u0130KLER"},
         {"info_title", "Nas\u0131l Kullan\u0131l\u0131r"},
         {"info_step1_title", "1. Sunucuyu Ba\u015flat\u0131n"},
         {"info_step1",
          "BA\u015eLAT butonuna t\u0131klayarak yay\u0131n sunucusunu \u00e7al\u0131\u015ft\u0131r\u0131n. Sunucu yerel "
          "a\u011f\u0131n\u0131zda ba\u015flayacakt\u0131r."},
         {"info_step2_title", "2. Cihaz\u0131n\u0131z\u0131 Ba\u011flay\u0131n"},
         {"info_step2",
          "QR kodu telefonunuzla taray\u0131n veya g\u00f6sterilen URL'yi ayn\u0131 Wi-Fi a\u011f\u0131ndaki herhangi "
          "bir taray\u0131c\u0131ya girin."},
         {"info_step3_title", "3. Modunuzu Se\u00e7in"},
         {"info_step3",
          "Web aray\u00fcz\u00fcnden bir kontrol modu se\u00e7in:\n"
          "\u2022  Masa\u00fcst\u00fc Modu \u2013 fare, klavye ve touchpad\n"
          "\u2022  Gamepad Modu \u2013 sanal Xbox 360 kumandas\u0131\n"
          "\u2022  Sadece \u0130zle \u2013 yaln\u0131zca ekran\u0131 izleyin"},
         {"info_step4_title", "4. Ekstra \u00d6zellikler"},
         {"info_step4",
          "\u2022  Ses \u2013 PC sesini cihaz\u0131n\u0131za aktar\u0131r\n"
          "\u2022  OCR \u2013 ger\u00e7ek zamanl\u0131 ekran yaz\u0131s\u0131 \u00e7evirisi\n"
          "\u2022  Kalite \u2013 web aray\u00fcz\u00fcnden ayarlay\u0131n (D\u00fc\u015f\u00fck / Orta / Y\u00fcksek)"},
         {"info_note",
          "Her iki cihaz da ayn\u0131 yerel a\u011fda (Wi-Fi) olmal\u0131d\u0131r. \u0130nternet gerekmez."},
         {"info_close", "Anlad\u0131m!"},
     }},
};

// The two fallbacks differ: an unknown language switches to the English table, while an unknown
// key is not searched for again. So ("de", "copy") gives "COPY", but ("tr", "no_such_key") gives
// "no_such_key", which makes a forgotten text visible in the window instead of failing. The result
// is a copy, independent of the arguments' storage.
std::string lookup_text(std::string_view lang, std::string_view key) {
  auto table = STRINGS.find(lang);
  // The "en" table must stay in STRINGS: the result of this second find is dereferenced unchecked.
  if (table == STRINGS.end()) table = STRINGS.find("en");
  const auto text = table->second.find(key);
  if (text == table->second.end()) return std::string(key);
  return text->second;
}

// Looks at the first two characters and ignores the rest: "tr_TR.UTF-8" and "TR" give "tr", while
// "en_US", "C" and an empty code give "en".
std::string lang_from_locale_code(std::string_view code) {
  // The length test has to come first, since indexing a string_view past its end is undefined. The
  // casts matter because tolower accepts only unsigned char values and EOF, and a plain char may
  // be negative.
  if (code.size() >= 2 && std::tolower(static_cast<unsigned char>(code[0])) == 't' &&
      std::tolower(static_cast<unsigned char>(code[1])) == 'r') {
    return "tr";
  }
  // Both results are table names in STRINGS. A further language needs its table there and a branch
  // here.
  return "en";
}

// Portal 1 with GNOME "'prefer-light'" gives false, because the portal has stated a preference;
// portal 0 with the same GNOME text gives true.
bool light_from_color_scheme(const ColorSchemeAnswers& answers) {
  // An absent answer and 0 both fall through to GNOME's setting. Any other number settles the
  // matter here, and all but 2 mean dark.
  if (answers.portal && *answers.portal != 0) return *answers.portal == 2;
  if (!answers.gnome) return false;
  std::string value = *answers.gnome;
  // Quotes and white space are dropped wherever they stand, so "'prefer-light'" followed by a
  // newline becomes "prefer-light". The work is done on a copy because the answers are const.
  std::erase_if(value, [](char c) { return c == '\'' || c == '"' || std::isspace(static_cast<unsigned char>(c)); });
  // The match is exact and case-sensitive; "default" and "prefer-dark" both end as false.
  return value == "prefer-light";
}

}  // namespace vt::launcher
