#pragma once

#include "platform/screen_grabber.h"
#include "server/feed/feed_encoder.h"
#include "server/feed/h264_encoder.h"
#include "server/feed/work_team.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vt::server {

// A picture size and JPEG quality of the feed.
struct FeedSetting {
  double scale = 0.8;
  int quality = 60;
  bool operator==(const FeedSetting&) const = default;
};

// The parts of every feed, made on one thread of the hub's own: an encoder
// per setting in use (the global stream settings for /video_feed, a fixed
// setting for each page's picture), each frame encoded once per setting that
// someone waits for, the same bytes for everyone at that setting. An encoder
// goes, with its buffers, when its last feed leaves.
//
// Feeds wait for parts on the event loop: next() suspends the calling
// coroutine on a timer that the hub's thread completes, so no worker thread
// is held by a waiting feed. A setting nobody waits for costs nothing: a feed
// that does not ask (a slow viewer, say) makes the hub neither capture nor
// encode for it.
//
// Thread-safety: open, retune, next and Use's end run on the event-loop
// thread (one thread). stop() once, after the event loop has stopped and
// before it is destroyed.
class FeedHub {
 public:
  // `scale` and `quality` are the global stream settings, read for every
  // frame of the feeds that follow them.
  FeedHub(platform::ScreenGrabber& grabber, const std::atomic<double>& scale, const std::atomic<int>& quality,
          std::shared_ptr<WorkTeam> team = nullptr);
  ~FeedHub();
  FeedHub(const FeedHub&) = delete;
  FeedHub& operator=(const FeedHub&) = delete;

  struct Entry;

  // One feed's place at the hub: one start of the grabber and a place at the
  // encoder of its setting, both given back at its end.
  class Use {
   public:
    Use(Use&& other) noexcept : hub_(other.hub_), entry_(std::move(other.entry_)) { other.hub_ = nullptr; }
    Use& operator=(Use&&) = delete;
    ~Use();

   private:
    friend class FeedHub;
    Use(FeedHub& hub, std::shared_ptr<Entry> entry) : hub_(&hub), entry_(std::move(entry)) {}
    FeedHub* hub_;
    std::shared_ptr<Entry> entry_;
  };

  // Starts the grabber for a feed at `setting`, or at the global settings
  // when none is given. Nothing when the grabber refuses to start.
  std::optional<Use> open(std::optional<FeedSetting> setting);

  // Moves `use` to the encoder of another setting; its next part is made at it.
  void retune(Use& use, std::optional<FeedSetting> setting);

  // Moves `use` to an H.264 stream of its own, at `scale` of the screen's
  // size and `kbps`: a new encoder, whose first fragment is a key frame and
  // comes with a new init segment. One encoder per viewer, since a shared
  // one would have to encode every frame for all of them, and a paced
  // viewer that skipped one would then need a key frame to go on. What the
  // streams at one picture size share is the picture: each frame is scaled
  // and converted once for all of them (see I420Picture).
  void to_h264(Use& use, double scale, int kbps);
  // The size and bitrate of `use`'s H.264 stream from its next frame on
  // (see H264Encoder::set); nothing for a use at a JPEG setting.
  void tune_h264(Use& use, double scale, int kbps);
  // A key frame next on `use`'s H.264 stream; nothing for a JPEG one.
  void request_key(Use& use);

  // The part of the newest frame after `last_seq` at `use`'s setting; with
  // `last_seq` 0 (a feed's first ask), the part of the newest frame there
  // is. no_frame when nothing came within about 100 ms; failed when the
  // global scale gives no usable size.
  boost::asio::awaitable<FeedEncoder::Result> next(Use& use, std::uint64_t last_seq);

  // Ends the hub's thread; waits that are pending then never complete.
  void stop();

  // How many encoders are in use now (for tests and benchmarks).
  int encoders() const;
  // The sizes of the H.264 pictures the hub keeps, as of the last frame it
  // took: one for each size its H.264 streams are at, made once a frame for
  // all of them (for tests).
  std::vector<PictureSize> h264_pictures() const;

  // The size of the last frame the hub took (the screen's), 0×0 before one.
  std::pair<int, int> screen_size() const { return {screen_w_.load(), screen_h_.load()}; }

 private:
  struct Waiter;
  std::shared_ptr<Entry> enter(std::optional<FeedSetting> setting);  // mutex_ held
  void leave(const std::shared_ptr<Entry>& entry);                   // mutex_ held
  bool anyone_waits() const;                                         // mutex_ held
  bool h264_in_use() const;                                          // mutex_ held
  std::size_t h264_streams() const;                                  // mutex_ held
  void trim_after_streams_left(std::unique_lock<std::mutex>& lock);  // from the hub's thread
  // Lets go of the pictures of sizes no H.264 stream is at now.
  void drop_unused_pictures();                                       // mutex_ held
  static void wake(const std::shared_ptr<Waiter>& waiter);          // from the hub's thread
  void run();

  platform::ScreenGrabber& grabber_;
  const std::atomic<double>& scale_;
  const std::atomic<int>& quality_;
  const std::shared_ptr<WorkTeam> team_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::uint64_t last_frame_seq_ = 0;  // the hub thread's
  // A picture for each size of the H.264 streams, made once a frame for all
  // of them at that size; the hub thread's, each let go when no stream is
  // left at its size.
  struct SizedPicture {
    PictureSize size;
    std::unique_ptr<I420Picture> picture;
  };
  std::vector<SizedPicture> pictures_;
  std::vector<PictureSize> kept_sizes_;  // theirs, for h264_pictures; mutex_ held
  std::size_t h264_streams_ = 0;  // the hub thread's count at its last look
  bool quit_ = false;
  std::atomic<int> screen_w_{0}, screen_h_{0};
  std::thread thread_;
};

}  // namespace vt::server
