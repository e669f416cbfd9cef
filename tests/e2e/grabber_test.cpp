// The X11 screen grabber as its takers see it, on a private Xvfb: shared
// frames in the X server's layout with the pointer of their capture, nothing
// while idle, frames that outlive the run and the grabber, a content count
// that follows the pixels while another client draws during the captures,
// and takers that come and go on several threads at once.

#include "platform/screen_grabber.h"
#include "tests/support/x_desktop.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <random>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace vt::test {
namespace {

using namespace std::chrono_literals;

// A grabber on its own Xvfb; DISPLAY names that server for this process.
struct GrabberRun {
  explicit GrabberRun(int w = 640, int h = 480) : xvfb(w, h), desktop(xvfb.display()) {
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    grabber = platform::make_screen_grabber();
  }
  // The first frame above `newer_than` that `accept` likes, within a few seconds.
  template <class Accept>
  platform::FramePtr wait_for(std::uint64_t newer_than, Accept accept) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      auto f = grabber->latest_frame(newer_than);
      if (f && accept(*f)) return f;
      if (f) newer_than = f->seq;
    }
    return nullptr;
  }
  Xvfb xvfb;
  XDesktop desktop;
  std::unique_ptr<platform::ScreenGrabber> grabber;
};

const std::uint8_t* pixel(const platform::Frame& f, int x, int y) { return &f.pixels[y * f.stride + x * 4]; }

// Whether two frames show the same picture (the X byte aside).
bool same_picture(const platform::Frame& a, const platform::Frame& b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      if (std::memcmp(pixel(a, x, y), pixel(b, x, y), 3) != 0) return false;
    }
  }
  return true;
}

TEST(Grabber, FramesAreBgrxOfTheMonitorWithThePointerOfTheirCapture) {
  GrabberRun run;
  ASSERT_TRUE(run.grabber->start(60));
  run.desktop.fill(0, 0, 640, 480, 200, 100, 50);
  run.desktop.warp_pointer(123, 45);
  const auto f = run.wait_for(0, [](const platform::Frame& fr) {
    return fr.pointer_known && fr.pointer_x == 123 && fr.pointer_y == 45 && pixel(fr, 10, 10)[2] == 200;
  });
  ASSERT_TRUE(f) << "no frame with the pointer at (123, 45) on the red-orange screen";
  EXPECT_EQ(f->width, 640);
  EXPECT_EQ(f->height, 480);
  EXPECT_GE(f->stride, 640u * 4);
  ASSERT_NE(f->pixels, nullptr);
  EXPECT_EQ(pixel(*f, 600, 400)[0], 50);   // blue
  EXPECT_EQ(pixel(*f, 600, 400)[1], 100);  // green
  EXPECT_EQ(pixel(*f, 600, 400)[2], 200);  // red
  run.grabber->stop();
}

TEST(Grabber, SequenceGrowsAndContentOnlyWithAChange) {
  GrabberRun run;
  ASSERT_TRUE(run.grabber->start(60));
  run.desktop.fill(0, 0, 640, 480, 10, 10, 10);
  const auto first = run.wait_for(0, [](const platform::Frame& fr) { return pixel(fr, 5, 5)[0] == 10; });
  ASSERT_TRUE(first);
  // Left alone, the screen is republished about once a second as the same content.
  const auto again = run.wait_for(first->seq, [](const platform::Frame&) { return true; });
  ASSERT_TRUE(again);
  EXPECT_GT(again->seq, first->seq);
  EXPECT_EQ(again->content, first->content);
  run.desktop.fill(0, 0, 640, 480, 240, 240, 240);
  const auto changed = run.wait_for(again->seq, [](const platform::Frame& fr) { return pixel(fr, 5, 5)[0] == 240; });
  ASSERT_TRUE(changed);
  EXPECT_GT(changed->content, first->content);
  run.grabber->stop();
}

TEST(Grabber, IdleGivesNothingAndAFrameOutlivesItsRun) {
  GrabberRun run;
  EXPECT_EQ(run.grabber->latest_frame(0), nullptr) << "a frame before any start";
  ASSERT_TRUE(run.grabber->start(60));
  const auto kept = run.wait_for(0, [](const platform::Frame&) { return true; });
  ASSERT_TRUE(kept);
  run.grabber->stop();
  EXPECT_EQ(run.grabber->latest_frame(0), nullptr) << "a frame while idle";
  const int kept_blue = pixel(*kept, 3, 3)[0];
  run.desktop.fill(0, 0, 640, 480, 77, 77, 77);
  run.desktop.sync();
  ASSERT_TRUE(run.grabber->start(60));
  const auto next = run.grabber->latest_frame(0);
  const auto fresh = next && pixel(*next, 3, 3)[0] == 77
                         ? next
                         : run.wait_for(0, [](const platform::Frame& fr) { return pixel(fr, 3, 3)[0] == 77; });
  ASSERT_TRUE(fresh);
  EXPECT_GT(fresh->seq, kept->seq);
  // The holder's frame still shows its own picture, not a later capture.
  EXPECT_EQ(pixel(*kept, 3, 3)[0], kept_blue);
  if (next) {
    EXPECT_EQ(pixel(*next, 3, 3)[0], 77) << "the first frame of the new run showed the screen of before";
  }
  run.grabber->stop();
  // Frames may even outlive the grabber, and still show their picture.
  run.grabber.reset();
  EXPECT_EQ(pixel(*fresh, 3, 3)[0], 77);
  EXPECT_EQ(pixel(*fresh, 639, 479)[0], 77);
  EXPECT_EQ(pixel(*kept, 3, 3)[0], kept_blue);
}

// Small spots far apart, so that the drawing between two captures covers
// little of the screen and lies in several places.
constexpr int SPOTS[][2] = {{20, 20}, {600, 30}, {40, 440}, {590, 450}, {320, 240}, {300, 20}, {20, 250}, {610, 260}};
constexpr int SPOT = 6;

TEST(Grabber, EveryDrawingDuringCapturesCountsAsNewContent) {
  GrabberRun run;
  ASSERT_TRUE(run.grabber->start(60));
  run.desktop.fill(0, 0, 640, 480, 0, 0, 0);
  // Only the frame before is held, as a taker would: frames hold the
  // grabber's capture buffers.
  platform::FramePtr before = run.wait_for(0, [](const platform::Frame& fr) { return pixel(fr, 2, 2)[2] == 0; });
  ASSERT_TRUE(before);
  // Another client paints one spot after another in ever new colours, at
  // random moments, so that some drawing lands during the grabber's
  // requests of a capture and some right after, while the drawing between
  // two captures stays small.
  std::atomic<bool> stop{false};
  std::thread drawer([&] {
    XDesktop desk(run.xvfb.display());
    std::mt19937 random(7);
    std::uniform_int_distribution<int> spot(0, static_cast<int>(std::size(SPOTS)) - 1);
    std::uniform_int_distribution<int> pause_us(0, 8000);
    for (int i = 1; !stop; ++i) {
      const auto& s = SPOTS[spot(random)];
      desk.fill(s[0], s[1], SPOT, SPOT, i % 251, (i / 251) % 251, 100 + i % 7);
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    }
  });
  int contents = 0;
  int same_as_new = 0;
  int changed_as_same = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    auto f = run.grabber->latest_frame(before->seq);
    if (!f) continue;
    const bool same = same_picture(*f, *before);
    // Content that did not grow promises the picture of the frame before.
    if (f->content == before->content && !same) ++changed_as_same;
    // Growth says the picture differs from the frame just before.
    if (f->content > before->content && f->seq == before->seq + 1 && same) ++same_as_new;
    if (f->content > before->content) ++contents;
    before = std::move(f);
  }
  stop = true;
  drawer.join();
  EXPECT_EQ(changed_as_same, 0) << "frames showed drawing that their content count called no change";
  EXPECT_EQ(same_as_new, 0) << "frames showed the picture before under a new content count";
  EXPECT_GT(contents, 5) << "the drawing hardly showed";
  // The last drawing of all shows too, and then stays the same content.
  for (std::size_t i = 0; i < std::size(SPOTS); ++i) {
    run.desktop.fill(SPOTS[i][0], SPOTS[i][1], SPOT, SPOT, 0, 0, static_cast<int>(i) + 1);
  }
  const auto last = run.wait_for(before->seq, [](const platform::Frame& fr) {
    for (std::size_t i = 0; i < std::size(SPOTS); ++i) {
      const auto* p = pixel(fr, SPOTS[i][0] + SPOT - 1, SPOTS[i][1] + SPOT - 1);
      if (p[0] != static_cast<int>(i) + 1 || p[1] != 0 || p[2] != 0) return false;
    }
    return true;
  });
  ASSERT_TRUE(last) << "the last drawing never showed";
  EXPECT_GT(last->content, before->content);
  const auto again = run.wait_for(last->seq, [](const platform::Frame&) { return true; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->content, last->content);
  EXPECT_TRUE(same_picture(*again, *last));
  run.grabber->stop();
}

// The grabber's capture buffers that this process has mapped now: System V
// shared memory of at least a whole picture of `w`×`h`.
int capture_buffers_mapped(int w, int h) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line)) {
    if (line.find("/SYSV") == std::string::npos) continue;
    const auto dash = line.find('-'), space = line.find(' ');
    const auto begin = std::stoull(line.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    if (end - begin >= static_cast<unsigned long long>(w) * h * 4) ++n;
  }
  return n;
}

struct BufferCase {
  const char* name;
  bool hold_the_frame_before;  // as a JPEG encoder does; the H.264 streams let go at once
  int buffers;
};

class GrabberBuffers : public testing::TestWithParam<BufferCase> {};

TEST_P(GrabberBuffers, ATakerDoneWithEachFrameAtOnceCostsOneCaptureBuffer) {
  const BufferCase c = GetParam();
  GrabberRun run;
  run.desktop.fill(0, 0, 640, 480, 0, 0, 0);
  run.desktop.sync();
  ASSERT_TRUE(run.grabber->start(60));
  std::atomic<bool> stop{false};
  std::thread drawer([&] {
    XDesktop desk(run.xvfb.display());
    for (int i = 1; !stop; ++i) {
      desk.fill(100, 100, 50, 50, 1 + i % 250, 0, 0);
      desk.sync();
      std::this_thread::sleep_for(5ms);
    }
  });
  platform::FramePtr before;
  std::uint64_t seq = 0, content = 0;
  int contents = 0, changed_while_held = 0, most = 0;
  const auto start = std::chrono::steady_clock::now(), end = start + 4s;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    auto f = run.grabber->latest_frame(seq);
    if (!f) continue;
    // In the first stretch, now and then a frame is held across a few
    // captures: its picture stays its own meanwhile (the spare buffer this
    // needs goes a second after).
    if (i % 10 == 0 && std::chrono::steady_clock::now() < start + 1500ms) {
      const int red = pixel(*f, 120, 120)[2];
      std::this_thread::sleep_for(40ms);
      if (pixel(*f, 120, 120)[2] != red) ++changed_while_held;
    }
    if (f->content > content) ++contents;
    seq = f->seq;
    content = f->content;
    if (c.hold_the_frame_before) before = std::move(f);
    f.reset();
    if (std::chrono::steady_clock::now() > end - 1s) most = std::max(most, capture_buffers_mapped(640, 480));
  }
  stop = true;
  drawer.join();
  EXPECT_EQ(changed_while_held, 0) << "a capture went into a buffer that a held frame showed";
  EXPECT_GT(contents, 30) << "the drawing hardly showed";
  EXPECT_EQ(most, c.buffers);
  run.grabber->stop();
}

INSTANTIATE_TEST_SUITE_P(Table, GrabberBuffers,
                         testing::Values(BufferCase{"lettingGoAtOnce", false, 1}, BufferCase{"holdingTheFrameBefore", true, 2}),
                         [](const testing::TestParamInfo<BufferCase>& p) { return std::string(p.param.name); });

TEST(Grabber, PointerOverAStillScreenKeepsTheContentUntilSomethingIsDrawn) {
  GrabberRun run;
  ASSERT_TRUE(run.grabber->start(60));
  run.desktop.fill(0, 0, 640, 480, 5, 5, 5);
  auto before = run.wait_for(0, [](const platform::Frame& fr) { return pixel(fr, 320, 240)[0] == 5; });
  ASSERT_TRUE(before);
  const auto content = before->content;
  for (int i = 1; i <= 4; ++i) {
    run.desktop.warp_pointer(100 + 10 * i, 50 + i);
    auto f = run.wait_for(before->seq, [i](const platform::Frame& fr) {
      return fr.pointer_known && fr.pointer_x == 100 + 10 * i && fr.pointer_y == 50 + i;
    });
    ASSERT_TRUE(f) << "the pointer never showed at step " << i;
    EXPECT_EQ(f->content, content) << "a moved pointer counted as a new picture";
    EXPECT_TRUE(same_picture(*f, *before));
    before = std::move(f);
  }
  run.desktop.fill(400, 300, 3, 3, 250, 0, 0);
  run.desktop.warp_pointer(10, 10);
  const auto drawn = run.wait_for(before->seq, [](const platform::Frame& fr) { return pixel(fr, 401, 301)[2] == 250; });
  ASSERT_TRUE(drawn) << "a drawing after pointer moves never showed";
  EXPECT_GT(drawn->content, content);
  run.grabber->stop();
}

TEST(Grabber, RepaintingTheSamePictureIsNoNewContent) {
  GrabberRun run;
  ASSERT_TRUE(run.grabber->start(60));
  run.desktop.fill(0, 0, 640, 480, 30, 60, 90);
  const auto first = run.wait_for(0, [](const platform::Frame& fr) { return pixel(fr, 600, 400)[0] == 90; });
  ASSERT_TRUE(first);
  // Damage without a change, all the time, while the pointer moves too.
  std::atomic<bool> stop{false};
  std::thread drawer([&] {
    XDesktop desk(run.xvfb.display());
    for (int i = 0; !stop; ++i) {
      const auto& s = SPOTS[i % std::size(SPOTS)];
      desk.fill(s[0], s[1], 40, 30, 30, 60, 90);
      if (i % 50 == 0) desk.warp_pointer(i % 640, 200);
    }
  });
  std::uint64_t seq = first->seq;
  int frames = 0;
  int new_content = 0;
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    auto f = run.grabber->latest_frame(seq);
    if (!f) continue;
    ++frames;
    if (f->content != first->content) ++new_content;
    seq = f->seq;
  }
  stop = true;
  drawer.join();
  EXPECT_GT(frames, 0);
  EXPECT_EQ(new_content, 0) << "repainting the same colours counted as a new picture";
  run.grabber->stop();
}

TEST(Grabber, TakersStartingAndStoppingOnSeveralThreads) {
  GrabberRun run;
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    XDesktop desk(run.xvfb.display());
    for (int i = 0; !stop; ++i) {
      desk.warp_pointer(i % 600, 100);
      std::this_thread::sleep_for(3ms);
    }
  });
  std::atomic<int> frames{0};
  std::atomic<int> rounds{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&, t] {
      const auto end = std::chrono::steady_clock::now() + 2s;
      while (std::chrono::steady_clock::now() < end) {
        if (!run.grabber->start(60)) continue;
        std::uint64_t last = 0;
        for (int i = 0; i < 1 + t; ++i) {
          if (auto f = run.grabber->latest_frame(last)) {
            EXPECT_GT(f->seq, last);
            last = f->seq;
            ++frames;
          }
        }
        run.grabber->stop();
        ++rounds;
      }
    });
  }
  for (auto& t : takers) t.join();
  stop = true;
  mover.join();
  EXPECT_GT(rounds.load(), 4);
  EXPECT_GT(frames.load(), rounds.load() / 2) << "takers mostly got nothing";
  // Still serving after all of that.
  ASSERT_TRUE(run.grabber->start(60));
  EXPECT_TRUE(run.wait_for(0, [](const platform::Frame&) { return true; }));
  run.grabber->stop();
  EXPECT_EQ(run.grabber->latest_frame(0), nullptr);
}

}  // namespace
}  // namespace vt::test
