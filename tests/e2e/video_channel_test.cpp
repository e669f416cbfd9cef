// The page's picture channel /ws/video as a page sees it: pictures of the
// screen that come only as fast as they are acknowledged, a still screen
// that sends nothing but the link report, and a page that stops
// acknowledging, which gets nothing more, costs little and is closed.

#include "tests/e2e/server_fixture.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <fstream>
#include <thread>

namespace vt::test {
namespace {

constexpr std::size_t HEAD = 16;

std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
int u16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

struct Message {
  bool picture = false;
  std::uint32_t id = 0;
  int width = 0, height = 0;
  std::string jpeg;
  nlohmann::json report;  // a Link message's data
};

// What a page does with the channel: reads each message and, when told to,
// acknowledges it at once.
class Page {
 public:
  // `choice` is the page's quality ("medium" keeps the picture at the
  // global settings' size on any link).
  explicit Page(bool acknowledge = true, const std::string& choice = "medium") : acknowledge_(acknowledge) {
    choose(choice);
  }
  void choose(const std::string& choice) {
    ws.send_text(nlohmann::json{{"type", "Quality"}, {"data", {{"quality", choice}}}}.dump());
  }
  // The next message, or nothing when none came in time (the connection is
  // then spent, as WsClient's reads are).
  std::optional<Message> next(std::chrono::milliseconds timeout = 5s) {
    bool binary = false;
    const auto raw = ws.read(timeout, &binary);
    if (!raw) return std::nullopt;
    Message m;
    if (binary) {
      EXPECT_GE(raw->size(), HEAD);
      EXPECT_EQ((*raw)[0], 1) << "a picture of another kind";
      m.picture = true;
      m.id = u32(*raw, 4);
      m.width = u16(*raw, 12);
      m.height = u16(*raw, 14);
      m.jpeg = raw->substr(HEAD);
    } else {
      const auto json = nlohmann::json::parse(*raw);
      EXPECT_EQ(json.at("type"), "Link") << *raw;
      m.report = json.at("data");
      m.id = m.report.at("id").get<std::uint32_t>();
    }
    if (acknowledge_) ws.send_text(nlohmann::json{{"type", "Ack"}, {"data", {{"id", m.id}}}}.dump());
    return m;
  }
  std::optional<Message> next_picture(std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (m->picture) return m;
    }
    return std::nullopt;
  }
  WsClient ws{"/ws/video"};

 private:
  bool acknowledge_;
};

cv::Mat decode(const std::string& jpeg) {
  return cv::imdecode(cv::Mat(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data())),
                      cv::IMREAD_COLOR);
}

TEST(VideoChannel, PicturesShowTheScreenWithThePointerAtTheirSize) {
  ServerRun run(800, 600);
  ASSERT_TRUE(run.ready) << run.server->output();
  run.desktop.fill(0, 0, 800, 600, 0, 0, 0);
  Page page;
  int pictures = 0;
  cv::Mat last;
  const auto end = std::chrono::steady_clock::now() + 2s;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    run.desktop.warp_pointer(400, 300 + (i % 2));
    auto m = page.next_picture(2s);
    ASSERT_TRUE(m) << "no picture came " << run.server->output();
    last = decode(m->jpeg);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.cols, m->width);
    EXPECT_EQ(last.rows, m->height);
    ++pictures;
  }
  EXPECT_EQ(last.cols, 640);
  EXPECT_EQ(last.rows, 480);
  EXPECT_GT(last.at<cv::Vec3b>(240, 320)[0], 200) << "no marker where the pointer is";
  EXPECT_LT(last.at<cv::Vec3b>(100, 100)[0], 40);
  EXPECT_GE(pictures, 10) << "pictures came slowly although each was acknowledged at once";
}

TEST(VideoChannel, APagesChoiceSetsItsOwnPictureOnly) {
  ServerRun run(800, 600);
  ASSERT_TRUE(run.ready);
  Page low(true, "low");
  Page medium(true, "medium");
  MjpegClient feed;
  const auto width_of = [&](Page& page) {
    // A picture made after the choice: the pointer moves for each.
    int width = 0;
    for (int i = 0; i < 3; ++i) {
      run.desktop.warp_pointer(100 + i, 100);
      const auto m = page.next_picture(2s);
      if (!m) return 0;
      width = m->width;
    }
    return width;
  };
  EXPECT_EQ(width_of(low), 400);
  EXPECT_EQ(width_of(medium), 640);
  const auto part = feed.next_part(2s);
  ASSERT_TRUE(part);
  EXPECT_EQ(decode(*part).cols, 640) << "a page's choice changed /video_feed";
  medium.choose("low");
  EXPECT_EQ(width_of(medium), 400);
  EXPECT_EQ(width_of(low), 400);
}

TEST(VideoChannel, StillScreenSendsOnlyTheLinkReportUntilItChanges) {
  ServerRun run(640, 480);
  ASSERT_TRUE(run.ready);
  run.desktop.fill(0, 0, 640, 480, 30, 30, 30);
  Page page;
  ASSERT_TRUE(page.next_picture());
  int pictures = 0, reports = 0;
  const auto end = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < end) {
    auto m = page.next(2s);
    ASSERT_TRUE(m) << "the still screen's channel went silent";
    if (m->picture) {
      ++pictures;
    } else {
      ++reports;
      EXPECT_GE(m->report.at("rttMs").get<double>(), 0.0);
      EXPECT_EQ(m->report.at("codec"), "jpeg");
      EXPECT_EQ(m->report.at("width"), 512);
    }
  }
  EXPECT_EQ(pictures, 0) << "an unchanged screen was sent again";
  EXPECT_GE(reports, 2);
  run.desktop.fill(0, 0, 640, 480, 220, 220, 220);
  const auto m = page.next_picture(1s);
  ASSERT_TRUE(m) << "a change of the screen did not show at once";
  EXPECT_GT(decode(m->jpeg).at<cv::Vec3b>(10, 10)[0], 200);
}

TEST(VideoChannel, PageThatStopsAcknowledgingGetsNothingMoreAndIsClosed) {
  ServerRun run(1280, 720);
  ASSERT_TRUE(run.ready);
  cv::Mat noise(120, 1280, CV_8UC3);
  std::atomic<bool> churning{true};
  std::thread painter([&] {
    while (churning) {
      cv::randu(noise, 0, 255);  // incompressible: every picture is large
      run.desktop.paint(noise, 0, 0);
      std::this_thread::sleep_for(10ms);
    }
  });
  // A page that acknowledges keeps getting pictures beside the ones that stop.
  std::atomic<int> fast_pictures{0};
  std::atomic<bool> watching{true};
  std::size_t largest = 0;
  std::thread fast([&] {
    Page page;
    while (watching) {
      auto m = page.next_picture(2s);
      if (!m) break;
      largest = std::max(largest, m->jpeg.size());
      ++fast_pictures;
    }
  });
  std::this_thread::sleep_for(1500ms);
  const long before = rss_kib(run.server->pid());
  ASSERT_GT(before, 0);
  constexpr int silent_count = 10;
  std::vector<std::unique_ptr<Page>> silent;
  for (int i = 0; i < silent_count; ++i) silent.push_back(std::make_unique<Page>(false));
  // Each gets the one picture it may have unacknowledged (a link report may
  // come before it; none goes while the picture is in flight).
  for (auto& page : silent) {
    std::optional<Message> m;
    for (int k = 0; k < 2 && !(m && m->picture); ++k) m = page->next(3s);
    EXPECT_TRUE(m && m->picture) << "a page that acknowledges nothing did not get its first picture";
  }
  const int fast_before = fast_pictures;
  std::this_thread::sleep_for(2s);
  const long after = rss_kib(run.server->pid());
  EXPECT_GT(fast_pictures - fast_before, 20) << "the silent pages held back the one that acknowledges";
  // Nothing more for the silent ones: a read of the first times out.
  EXPECT_FALSE(silent[0]->next(1500ms)) << "a page that acknowledged nothing got more";
  const long allowed = static_cast<long>(silent_count * (largest + 64 * 1024) / 1024) + 8 * 1024;
  EXPECT_LT(after - before, allowed) << "server memory grew from " << before << " to " << after << " KiB";
  // After the limit the server closes them.
  EXPECT_TRUE(silent[1]->ws.wait_closed(15s));
  EXPECT_EQ(silent[1]->ws.close_code(), 1008);
  EXPECT_GT(fast_pictures, fast_before);
  watching = false;
  churning = false;
  fast.join();
  painter.join();
  EXPECT_NE(run.server->output().find("acknowledged nothing"), std::string::npos) << run.server->output();
}

}  // namespace
}  // namespace vt::test
