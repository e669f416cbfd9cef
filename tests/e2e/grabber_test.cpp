// The X11 screen grabber as its takers see it, on a private Xvfb: shared
// frames in the X server's layout with the pointer of their capture, nothing
// while idle, frames that outlive the run, and takers that come and go on
// several threads at once.

#include "platform/screen_grabber.h"
#include "tests/support/x_desktop.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
  EXPECT_EQ(f->pixels.size(), f->stride * 480);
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
  // The holder's frame is still whole after the run ended.
  EXPECT_EQ(kept->pixels.size(), kept->stride * static_cast<std::size_t>(kept->height));
  run.desktop.fill(0, 0, 640, 480, 77, 77, 77);
  run.desktop.sync();
  ASSERT_TRUE(run.grabber->start(60));
  const auto next = run.grabber->latest_frame(0);
  const auto fresh = next && pixel(*next, 3, 3)[0] == 77
                         ? next
                         : run.wait_for(0, [](const platform::Frame& fr) { return pixel(fr, 3, 3)[0] == 77; });
  ASSERT_TRUE(fresh);
  EXPECT_GT(fresh->seq, kept->seq);
  if (next) {
    EXPECT_EQ(pixel(*next, 3, 3)[0], 77) << "the first frame of the new run showed the screen of before";
  }
  run.grabber->stop();
  // Frames may even outlive the grabber.
  run.grabber.reset();
  EXPECT_EQ(fresh->pixels.size(), fresh->stride * static_cast<std::size_t>(fresh->height));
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
