// Screen text benchmark. Text is drawn on a private 1920x1080 Xvfb by an X
// client with real fonts, taken by the product's grabber and crop, and read by
// the product's Tesseract engine.
//
//   accuracy  44 UI lines (22 English, 22 Turkish), 11-16 px, four fonts, both
//             polarities; character error rate per group for each
//             preprocessing choice (scale, polarity test) and language
//   latency   crop -> recognition -> translation (local stand-in service) ->
//             OCRResult text for a 600x120 region: median and p90 wall time,
//             and CPU cores during recognition, with the OpenMP thread limit
//             of 1 that the server sets and with OpenMP's default
//             first recognition of a fresh engine (its model loaded then)
//             against the next one
//   idle      CPU of the real server over 10 s with a control connection
//             open and OCR off (an idle OCR loop); its memory at start, with
//             and without recognition data, after its first recognition and
//             once translation has been off for the model's idle time
//   crowd     frames per second of 8 viewers of a changing screen, alone and
//             with 40 control connections open and OCR on the whole screen;
//             the server's memory then
//
// Needs root for the idle part (private network namespace for port 8000).

#include "bench/support/proc_stats.h"
#include "platform/linux/ocr_language.h"
#include "platform/linux/tesseract_ocr.h"
#include "platform/screen_grabber.h"
#include "platform/translator.h"
#include "server/ocr/ocr_crop.h"
#include "tests/ocr/support/fake_translate_server.h"
#include "tests/ocr/support/screen_text.h"
#include "tests/support/child_process.h"
#include "tests/support/net_client.h"
#include "tests/support/netns.h"
#include "tests/support/xvfb.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef VT_BENCH_BINARY_DIR
#define VT_BENCH_BINARY_DIR "."
#endif

namespace {

using namespace vt;
using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080;

const std::vector<std::string> kEnglish = {
    "Open the settings window",         "Save changes before closing",     "Download complete",
    "Check for updates",                "Recent files",                    "Battery saver is on",
    "Connected to Wi-Fi network",       "Print this page",                 "Show hidden icons",
    "Your password has expired",        "Enter the verification code",     "Search the web and this PC",
    "Restart now to install updates",   "Storage is almost full",          "Add to favourites",
    "Allow notifications from this app", "File name: report_2024.pdf",      "Volume 75%",
    "New message from Alex",            "Sign out of your account",        "Copy link address",
    "Are you sure you want to quit?"};
const std::vector<std::string> kTurkish = {
    "Ayarlar penceresini açın",      "Değişiklikleri kaydet",           "İndirme tamamlandı",
    "Güncellemeleri denetle",        "Son kullanılan dosyalar",         "Pil tasarrufu açık",
    "Kablosuz ağa bağlanıldı",       "Bu sayfayı yazdır",               "Gizli simgeleri göster",
    "Şifrenizin süresi doldu",       "Doğrulama kodunu girin",          "Çıkmak istediğinize emin misiniz?",
    "Yüklemek için şimdi yeniden başlatın", "Depolama alanı neredeyse dolu", "Sık kullanılanlara ekle",
    "Bu uygulamadan bildirimlere izin ver", "Yeni ileti: Ayşe Öztürk",     "Ses düzeyi %75",
    "Hesabınızdan çıkış yapın",      "Bağlantı adresini kopyala",       "Işık ve görüntü ayarları",
    "Büyük harf İ ve küçük ı farklıdır"};
const std::vector<std::string> kFonts = {"DejaVu Sans", "Nimbus Sans", "DejaVu Serif", "DejaVu Sans Mono"};

std::u32string code_points(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(v);
    i += n;
  }
  return out;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

struct Sample {
  std::string text;
  bool turkish = false;
  bool light_on_dark = false;
  int pixel_size = 14;
  std::string font;
  std::vector<std::uint8_t> bmp;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

server::OcrRegion region_of(const test::TextBox& b) {
  return {static_cast<double>(b.x) / kW, static_cast<double>(b.y) / kH, static_cast<double>(b.width) / kW,
          static_cast<double>(b.height) / kH};
}

// Draws every line in its own box, one polarity at a time, and crops each box
// through the product's grabber.
std::vector<Sample> draw_samples(test::ScreenText& screen, platform::ScreenGrabber& grabber) {
  std::vector<Sample> samples;
  for (const bool dark : {false, true}) {
    std::vector<std::pair<Sample, test::TextBox>> pass;
    int index = 0;
    for (const bool turkish : {false, true}) {
      const auto& lines = turkish ? kTurkish : kEnglish;
      for (std::size_t i = 0; i < lines.size(); ++i, ++index) {
        Sample s;
        s.text = lines[i];
        s.turkish = turkish;
        s.light_on_dark = dark;
        s.pixel_size = 11 + index % 6;
        s.font = kFonts[static_cast<std::size_t>(index / 6) % kFonts.size()];
        test::TextBox box;
        box.x = 40 + (index / 22) * 940;
        box.y = 30 + (index % 22) * 46;
        box.width = 900;
        box.height = 2 * s.pixel_size + 4;
        box.background = dark ? test::Rgb{32, 34, 40} : test::Rgb{248, 248, 248};
        box.foreground = dark ? test::Rgb{230, 230, 230} : test::Rgb{25, 25, 25};
        box.family = s.font;
        box.pixel_size = s.pixel_size;
        box.lines = {s.text};
        pass.emplace_back(std::move(s), box);
      }
    }
    test::TextBox clear{0, 0, kW, kH, {90, 90, 90}, {0, 0, 0}, "DejaVu Sans", 12, {}};
    screen.draw(clear);
    for (auto& [s, box] : pass) screen.draw(box);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto& [s, box] : pass) {
      auto bmp = server::ocr_screenshot_crop(grabber, region_of(box));
      if (!bmp) throw std::runtime_error("the grabber gave no frame");
      s.bmp = std::move(*bmp);
      samples.push_back(std::move(s));
    }
  }
  return samples;
}

struct Errors {
  std::size_t edits = 0, chars = 0;
  void add(std::size_t e, std::size_t c) { edits += e; chars += c; }
  std::string cer() const {
    char b[32];
    std::snprintf(b, sizeof b, "%5.1f%%", chars ? 100.0 * static_cast<double>(edits) / static_cast<double>(chars) : 0.0);
    return b;
  }
};

const char* polarity_name(platform::OcrTuning::Polarity p) {
  switch (p) {
    case platform::OcrTuning::Polarity::keep: return "keep";
    case platform::OcrTuning::Polarity::mean_below_half: return "mean";
    case platform::OcrTuning::Polarity::median_below_half: return "median";
  }
  return "?";
}

void accuracy(const std::vector<Sample>& samples, bool verbose, bool quick) {
  struct Variant {
    std::string name;
    platform::OcrTuning tuning;
    std::string english_lang, turkish_lang;
  };
  using P = platform::OcrTuning::Polarity;
  std::vector<Variant> variants;
  for (const int scale : {1, 2, 3, 4}) {
    for (const P p : {P::keep, P::median_below_half}) {
      variants.push_back({"x" + std::to_string(scale) + " " + polarity_name(p), {scale, p, 6}, "eng", "tur"});
    }
  }
  if (quick) variants = {{"x2 median (server)", {}, "eng", "tur"}, {"x2 keep", {2, P::keep, 6}, "eng", "tur"}};
  if (!quick) variants.push_back({"x3 mean", {3, P::mean_below_half, 6}, "eng", "tur"});
  if (!quick) variants.push_back({"x3 median psm3", {3, P::median_below_half, 3}, "eng", "tur"});
  if (!quick) variants.push_back({"x3 median, tur for all", {3, P::median_below_half, 6}, "tur", "tur"});
  if (!quick) variants.push_back({"x3 median, eng for all", {3, P::median_below_half, 6}, "eng", "eng"});
  if (!quick) variants.push_back({"x3 median, tur+eng", {3, P::median_below_half, 6}, "tur+eng", "tur+eng"});

  std::printf("\naccuracy: %zu crops (%zu lines x 2 polarities), CER = edits / reference code points\n",
              samples.size(), samples.size() / 2);
  std::printf("%-24s %8s %8s %8s %8s %8s %8s %8s %8s %9s\n", "preprocessing", "EN dark", "EN light", "TR dark",
              "TR light", "11-12px", "13-14px", "15-16px", "overall", "ms/crop");
  std::printf("%-24s %8s %8s %8s %8s\n", "", "on light", "on dark", "on light", "on dark");
  const auto dir = platform::tessdata_dir();
  for (const auto& v : variants) {
    auto english = platform::make_tesseract_engine({v.english_lang, v.english_lang}, dir, v.tuning);
    auto turkish = v.turkish_lang == v.english_lang ? nullptr
                                                    : platform::make_tesseract_engine({v.turkish_lang, v.turkish_lang}, dir, v.tuning);
    std::map<std::string, Errors> groups;
    std::vector<double> ms;
    for (const auto& s : samples) {
      auto& engine = (s.turkish && turkish) ? *turkish : *english;
      const auto t0 = Clock::now();
      const std::string got = engine.recognize(s.bmp);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      const auto ref = code_points(s.text);
      const std::size_t e = edit_distance(ref, code_points(got));
      const std::string lang = s.turkish ? "TR" : "EN";
      groups[lang + (s.light_on_dark ? " light" : " dark")].add(e, ref.size());
      groups[s.pixel_size <= 12 ? "11-12" : s.pixel_size <= 14 ? "13-14" : "15-16"].add(e, ref.size());
      groups["all"].add(e, ref.size());
      if (verbose && e > 0) std::printf("    [%s] %s | %s\n", v.name.c_str(), s.text.c_str(), got.c_str());
    }
    std::printf("%-24s %8s %8s %8s %8s %8s %8s %8s %8s %9.0f\n", v.name.c_str(), groups["EN dark"].cer().c_str(),
                groups["EN light"].cer().c_str(), groups["TR dark"].cer().c_str(), groups["TR light"].cer().c_str(),
                groups["11-12"].cer().c_str(), groups["13-14"].cer().c_str(), groups["15-16"].cer().c_str(),
                groups["all"].cer().c_str(), median(ms));
    std::fflush(stdout);
  }
}

// One line: median and p90 of crop -> OCRResult text in ms, and the cores
// used during recognition.
int latency_child() {
  test::ScreenText screen(std::getenv("DISPLAY"));
  auto grabber = platform::make_screen_grabber();
  auto translator = platform::make_translator("auto", "tr");
  test::TextBox box{660, 480, 600, 120, {30, 32, 38}, {235, 235, 235}, "DejaVu Sans", 14, {}};

  // The engine loads its model on the first recognition: a fresh engine's
  // first call against its second, on the same crop.
  box.lines = {"Update 0 is ready to install", "Restart the computer to finish", "Your files will stay where they are"};
  screen.draw(box);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto first_bmp = server::ocr_screenshot_crop(*grabber, region_of(box));
  if (!first_bmp) throw std::runtime_error("the grabber gave no frame");
  std::vector<double> start_ms, first_ms, second_ms;
  for (int i = 0; i < 7; ++i) {
    const auto s0 = Clock::now();
    auto fresh = platform::make_ocr_engine();
    const auto f0 = Clock::now();
    fresh->recognize(*first_bmp);
    const auto f1 = Clock::now();
    fresh->recognize(*first_bmp);
    const auto f2 = Clock::now();
    start_ms.push_back(std::chrono::duration<double, std::milli>(f0 - s0).count());
    first_ms.push_back(std::chrono::duration<double, std::milli>(f1 - f0).count());
    second_ms.push_back(std::chrono::duration<double, std::milli>(f2 - f1).count());
  }
  std::printf("FIRST %.1f %.1f %.1f\n", median(start_ms), median(first_ms), median(second_ms));

  auto engine = platform::make_ocr_engine();
  std::vector<double> total_ms, crop_ms, recognise_ms, cores;
  for (int i = 0; i < 25; ++i) {
    box.lines = {"Update " + std::to_string(i) + " is ready to install", "Restart the computer to finish",
                 "Your files will stay where they are"};
    screen.draw(box);
    // The OCR loop's pause between active cycles: the crop is the grabber's
    // only taker and starts it afresh, as with no viewer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto t0 = Clock::now();
    auto bmp = server::ocr_screenshot_crop(*grabber, region_of(box));
    if (!bmp) throw std::runtime_error("the grabber gave no frame");
    const double crop = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double cpu0 = cpu_seconds();
    const auto r0 = Clock::now();
    const std::string text = engine->recognize(*bmp);
    const double rec_wall = std::chrono::duration<double>(Clock::now() - r0).count();
    const double rec_cpu = cpu_seconds() - cpu0;
    const std::string translated = translator->translate(text);
    nlohmann::ordered_json m;
    m["type"] = "OCRResult";
    m["original"] = text;
    m["translated"] = translated;
    const std::string payload = m.dump();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (i >= 3) {  // the first few warm up the grabber and the caches
      total_ms.push_back(ms);
      crop_ms.push_back(crop);
      recognise_ms.push_back(rec_wall * 1000);
      cores.push_back(rec_cpu / rec_wall);
    }
  }
  std::printf("RESULT %.1f %.1f %.1f %.1f %.2f %.2f\n", median(total_ms), percentile(total_ms, 0.9), median(crop_ms),
              median(recognise_ms), median(cores), percentile(cores, 0.9));
  return 0;
}

long process_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

}  // namespace

// Redraws a counter in the screen's bottom right corner every 10 ms, so that
// the feed has a new picture for every frame it can make.
class Ticker {
 public:
  explicit Ticker(const std::string& display)
      : thread_([this, display] {
          test::ScreenText screen(display);
          for (int n = 0; !stop_; ++n) {
            screen.draw({kW - 300, kH - 60, 280, 40, {0, 0, 0}, {255, 255, 255}, "DejaVu Sans Mono", 16,
                         {std::to_string(n)}});
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Parts per second that each of `viewers` viewers of 127.0.0.1:8000 gets
// over `window` after a second of warming up: the median of the viewers.
double feed_fps(int viewers, std::chrono::seconds window) {
  std::vector<int> parts(static_cast<std::size_t>(viewers), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < viewers; ++i) {
    threads.emplace_back([&parts, i, window] {
      try {
        test::MjpegClient viewer;
        const auto counted = Clock::now() + std::chrono::seconds(1);
        const auto end = counted + window;
        while (Clock::now() < end) {
          if (viewer.next_part(std::chrono::seconds(2)) && Clock::now() >= counted) ++parts[static_cast<std::size_t>(i)];
        }
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> fps;
  for (const int p : parts) fps.push_back(p / static_cast<double>(window.count()));
  return median(fps);
}

void crowd(const test::Xvfb& x, const test::ChildOptions& options) {
  constexpr int kViewers = 8, kConnections = 40;
  test::ChildProcess server(options);
  if (!test::wait_for_port(8000, std::chrono::seconds(10))) throw std::runtime_error("server did not listen");
  Ticker ticker(x.display());
  const double alone = feed_fps(kViewers, std::chrono::seconds(10));
  std::vector<std::unique_ptr<test::WsClient>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<test::WsClient>());
  const nlohmann::json whole = {{"type", "UpdateOCR"},
                                {"data", {{"enabled", true}, {"rect", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}}}}};
  clients.front()->send_text(whole.dump());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double crowded = feed_fps(kViewers, std::chrono::seconds(10));
  std::printf("\ncrowd: %d viewers of a changing screen, median of the viewers: %.1f fps alone; %.1f fps with %d "
              "control connections open and OCR on the whole screen (%.2fx); server memory then %.1f MiB (peak %.1f)\n",
              kViewers, alone, crowded, kConnections, alone > 0 ? crowded / alone : 0.0, bench::resident_mib(server.pid()),
              bench::peak_resident_mib(server.pid()));
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto has = [&](const char* a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  if (has("--help")) {
    std::printf("bench_ocr [--verbose] [--quick]   accuracy, latency, idle cost and memory of screen text recognition\n"
                "  --quick: only the server's preprocessing and no polarity test in the accuracy table, and no\n"
                "           wait for the idle model's release (which takes over 3 minutes)\n");
    return 0;
  }
  // As the server does: OpenMP reads its thread limit when it loads.
  if (!has("--omp-default") && std::getenv("OMP_THREAD_LIMIT") == nullptr) {
    setenv("OMP_THREAD_LIMIT", "1", 1);
    execv("/proc/self/exe", argv);
  }
  try {
    if (has("--latency-child")) return latency_child();

    const bool private_net = test::enter_private_network();
    test::Xvfb x(kW, kH, 24);
    setenv("DISPLAY", x.display().c_str(), 1);
    test::FakeTranslateServer service;
    setenv("VELMORA_TRANSLATE_URL", service.base_url().c_str(), 1);
    std::printf("screen text benchmark: %dx%d Xvfb, Tesseract data in %s, %u hardware threads\n", kW, kH,
                platform::tessdata_dir().c_str(), std::thread::hardware_concurrency());

    {
      test::ScreenText screen(x.display());
      auto grabber = platform::make_screen_grabber();
      accuracy(draw_samples(screen, *grabber), has("--verbose"), has("--quick"));
    }

    std::printf("\nlatency: 600x120 region (3 lines, 14 px, light on dark) of 1920x1080, crop -> OCRResult text,\n"
                "translation by a stand-in service on loopback; 22 runs after 3 warm-up runs, 1.5 s apart as in the loop\n");
    std::printf("%-28s %8s %8s %10s %12s %10s %10s\n", "OpenMP", "p50 ms", "p90 ms", "crop p50", "recogn. p50",
              "cores p50", "cores p90");
    std::vector<std::string> first_lines;
    for (const bool limited : {true, false}) {
      test::ChildOptions o;
      o.args = {"/proc/self/exe", "--latency-child"};
      if (!limited) o.args.push_back("--omp-default");
      o.env["LANG"] = "en_US.UTF-8";
      if (limited) o.env["OMP_THREAD_LIMIT"] = "1";
      o.unset_env = {"LC_ALL", "LC_MESSAGES", "LANGUAGE"};
      if (!limited) o.unset_env.push_back("OMP_THREAD_LIMIT");
      test::ChildProcess child(o);
      child.wait_exit(std::chrono::seconds(120));
      const std::string out = child.output();
      const auto at = out.find("RESULT ");
      double p50 = 0, p90 = 0, crop = 0, rec = 0, c50 = 0, c90 = 0;
      if (at == std::string::npos ||
          std::sscanf(out.c_str() + at, "RESULT %lf %lf %lf %lf %lf %lf", &p50, &p90, &crop, &rec, &c50, &c90) != 6) {
        std::printf("%-28s failed: %s\n", limited ? "thread limit 1 (server)" : "default", out.c_str());
        continue;
      }
      std::printf("%-28s %8.1f %8.1f %10.1f %12.1f %10.2f %10.2f\n",
                  limited ? "thread limit 1 (server)" : "default (no limit)", p50, p90, crop, rec, c50, c90);
      const auto first = out.find("FIRST ");
      double start = 0, cold = 0, warm = 0;
      if (first != std::string::npos && std::sscanf(out.c_str() + first, "FIRST %lf %lf %lf", &start, &cold, &warm) == 3) {
        char b[160];
        std::snprintf(b, sizeof b, "%s: %.1f / %.1f ms, +%.1f ms (the engine made, as at start-up, in %.1f ms)",
                      limited ? "thread limit 1 (server)" : "default (no limit)", cold, warm, cold - warm, start);
        first_lines.emplace_back(b);
      }
    }
    std::printf("\nfirst recognition of a fresh engine / the next one, same crop, p50 of 7 engines:\n");
    for (const auto& line : first_lines) std::printf("  %s\n", line.c_str());

    if (!private_net) {
      std::printf("\nidle: skipped (needs root for a private network namespace)\n");
      return 0;
    }
    const auto server_options = [](const char* lang) {
      test::ChildOptions o;
      o.args = {std::string(VT_BENCH_BINARY_DIR) + "/velmora-tandrix", "--run-server"};
      o.env["LANG"] = lang;
      o.unset_env = {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "OMP_THREAD_LIMIT"};
      return o;
    };
    // Memory of a server that has started and settled: VmRSS (RssAnon).
    const auto memory = [](pid_t pid) {
      char b[64];
      std::snprintf(b, sizeof b, "%.1f MiB (%.1f anonymous)", bench::resident_mib(pid), bench::anonymous_resident_mib(pid));
      return std::string(b);
    };
    std::string without_data;
    {
      test::ChildProcess server(server_options("de_DE.UTF-8"));  // no German data: no engine
      if (!test::wait_for_port(8000, std::chrono::seconds(10))) throw std::runtime_error("server did not listen");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      without_data = memory(server.pid());
    }
    test::ChildProcess server(server_options("en_US.UTF-8"));
    if (!test::wait_for_port(8000, std::chrono::seconds(10))) throw std::runtime_error("server did not listen");
    test::WsClient client;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string at_start = memory(server.pid());
    const long hz = sysconf(_SC_CLK_TCK);
    const long t0 = process_ticks(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long t1 = process_ticks(server.pid());
    std::printf("\nidle: server with one control connection, OCR off, 10 s: %.2f s CPU (%ld ticks of 1/%ld s)\n",
                static_cast<double>(t1 - t0) / static_cast<double>(hz), t1 - t0, hz);

    // Translation switched on over drawn text: the first result, and the
    // memory with the model loaded.
    test::ScreenText screen(x.display());
    const test::TextBox box{100, 100, 480, 40, {255, 255, 255}, {0, 0, 0}, "DejaVu Sans", 16, {"Open the settings window"}};
    screen.draw(box);
    nlohmann::json on = {{"type", "UpdateOCR"},
                         {"data",
                          {{"enabled", true},
                           {"rect",
                            {{"x", static_cast<double>(box.x) / kW},
                             {"y", static_cast<double>(box.y) / kH},
                             {"w", static_cast<double>(box.width) / kW},
                             {"h", static_cast<double>(box.height) / kH}}}}}};
    client.send_text(on.dump());
    const std::string after = client.read(std::chrono::seconds(20)) ? memory(server.pid()) : "none: no OCRResult came";
    std::printf("memory: server at start %s; without recognition data %s; after its first OCRResult %s\n",
                at_start.c_str(), without_data.c_str(), after.c_str());
    std::fflush(stdout);
    if (has("--quick")) {
      client.send_text(R"({"type":"UpdateOCR","data":{"enabled":false}})");
      server.signal(SIGINT);
      server.wait_exit(std::chrono::seconds(5));
      crowd(x, server_options("en_US.UTF-8"));
      return 0;
    }
    // Translation off: the idle model goes once its time is up.
    on["data"]["enabled"] = false;
    client.send_text(on.dump());
    const auto wait = platform::OCR_MODEL_KEEP_IDLE + std::chrono::seconds(5);
    std::this_thread::sleep_for(wait);
    std::printf("memory: %lld s after translation was switched off %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
                memory(server.pid()).c_str());
    std::fflush(stdout);
    server.signal(SIGINT);
    server.wait_exit(std::chrono::seconds(5));
    crowd(x, server_options("en_US.UTF-8"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ocr: %s\n", e.what());
    return 1;
  }
  return 0;
}
