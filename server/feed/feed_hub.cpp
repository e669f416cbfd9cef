#include "server/feed/feed_hub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <new>

namespace vt::server {

namespace asio = boost::asio;

struct FeedHub::Entry {
  Entry(std::optional<FeedSetting> setting, const std::atomic<double>& global_scale,
        const std::atomic<int>& global_quality, std::shared_ptr<WorkTeam> team)
      : key(setting),
        scale(setting ? setting->scale : 0.0),
        quality(setting ? setting->quality : 0),
        encoder(setting ? scale : global_scale, setting ? quality : global_quality, std::move(team)) {}
  // An H.264 stream of one feed's own, never shared.
  Entry(double h264_scale, int kbps, const std::atomic<double>& global_scale, const std::atomic<int>& global_quality)
      : key(std::nullopt),
        scale(0.0),
        quality(0),
        encoder(global_scale, global_quality),
        h264(std::make_unique<H264Encoder>(h264_scale, kbps)) {}
  const std::optional<FeedSetting> key;
  std::atomic<double> scale;  // a fixed setting's own values
  std::atomic<int> quality;
  FeedEncoder encoder;  // the hub thread's only
  const std::unique_ptr<H264Encoder> h264;  // instead of `encoder` when set
  int users = 0;
  // Feeds waiting for a part; held weakly, since a wait ends with its
  // coroutine, which the event loop may destroy without resuming it.
  std::vector<std::weak_ptr<Waiter>> waiters;
};

// One suspended next(): the hub's thread fills in the result and posts the
// wake-up to the waiter's event loop, where the timer is cancelled.
struct FeedHub::Waiter {
  explicit Waiter(const asio::any_io_executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::uint64_t last_seq = 0;
  FeedEncoder::Result result;
  bool done = false;  // event loop only
};

FeedHub::FeedHub(platform::ScreenGrabber& grabber, const std::atomic<double>& scale, const std::atomic<int>& quality,
                 std::shared_ptr<WorkTeam> team)
    : grabber_(grabber), scale_(scale), quality_(quality), team_(std::move(team)), thread_([this] { run(); }) {}

FeedHub::~FeedHub() { stop(); }

void FeedHub::stop() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

FeedHub::Use::~Use() {
  if (!hub_) return;
  {
    std::lock_guard lock(hub_->mutex_);
    hub_->leave(entry_);
  }
  hub_->grabber_.stop();
}

std::optional<FeedHub::Use> FeedHub::open(std::optional<FeedSetting> setting) {
  if (!grabber_.start(60)) return std::nullopt;
  std::lock_guard lock(mutex_);
  return Use(*this, enter(setting));
}

void FeedHub::retune(Use& use, std::optional<FeedSetting> setting) {
  std::lock_guard lock(mutex_);
  if (use.entry_->key == setting && !use.entry_->h264) return;
  leave(use.entry_);
  use.entry_ = enter(setting);
}

void FeedHub::to_h264(Use& use, double scale, int kbps) {
  std::lock_guard lock(mutex_);
  leave(use.entry_);
  use.entry_ = entries_.emplace_back(std::make_shared<Entry>(scale, kbps, scale_, quality_));
  ++use.entry_->users;
}

void FeedHub::tune_h264(Use& use, double scale, int kbps) {
  std::lock_guard lock(mutex_);
  if (use.entry_->h264) use.entry_->h264->set(scale, kbps);
}

void FeedHub::request_key(Use& use) {
  std::lock_guard lock(mutex_);
  if (use.entry_->h264) use.entry_->h264->request_key();
}

int FeedHub::encoders() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(entries_.size());
}

std::shared_ptr<FeedHub::Entry> FeedHub::enter(std::optional<FeedSetting> setting) {
  auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return !e->h264 && e->key == setting; });
  if (found == entries_.end()) {
    found = entries_.insert(entries_.end(), std::make_shared<Entry>(setting, scale_, quality_, team_));
  }
  ++(*found)->users;
  return *found;
}

// The entry goes once its last feed has left; the hub's thread may still be
// encoding for it, with a reference of its own.
void FeedHub::leave(const std::shared_ptr<Entry>& entry) {
  if (--entry->users > 0) return;
  std::erase(entries_, entry);
  // The hub's thread lets the shared pictures go with the last stream.
  if (entry->h264) wake_.notify_one();
}

bool FeedHub::h264_in_use() const { return h264_streams() > 0; }

std::size_t FeedHub::h264_streams() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->h264 != nullptr; }));
}

// An H.264 stream's frames (four of about 2.2 MiB at 0.8 of a 1080p screen)
// are big enough that glibc, once one is freed, raises its threshold for
// mapping a block of its own to their size: the frames of a later, smaller
// stream then come from the heap, and stay there after it has gone, megabytes
// that no viewer uses. The trim, a few milliseconds when a stream has gone,
// hands them back.
void FeedHub::trim_after_streams_left(std::unique_lock<std::mutex>& lock) {
  const std::size_t streams = h264_streams();
  const bool fewer = streams < h264_streams_;
  h264_streams_ = streams;
  if (!fewer) return;
  lock.unlock();
  malloc_trim(0);
  lock.lock();
}

std::vector<PictureSize> FeedHub::h264_pictures() const {
  std::lock_guard lock(mutex_);
  return kept_sizes_;
}

void FeedHub::drop_unused_pictures() {
  const int w = screen_w_.load(), h = screen_h_.load();
  std::erase_if(pictures_, [&](const SizedPicture& p) {
    return std::none_of(entries_.begin(), entries_.end(), [&](const auto& e) {
      if (!e->h264) return false;
      const auto size = e->h264->picture_size(w, h);
      return size == p.size;
    });
  });
  kept_sizes_.clear();
  for (const auto& p : pictures_) kept_sizes_.push_back(p.size);
}

bool FeedHub::anyone_waits() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return !e->waiters.empty(); });
}

asio::awaitable<FeedEncoder::Result> FeedHub::next(Use& use, std::uint64_t last_seq) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->last_seq = last_seq;
  {
    std::lock_guard lock(mutex_);
    use.entry_->waiters.push_back(waiter);
  }
  wake_.notify_one();
  // The wake-up is posted to this same single-threaded loop, so it cannot
  // run between the check and the wait.
  while (!waiter->done) co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(waiter->result);
}

void FeedHub::wake(const std::shared_ptr<Waiter>& waiter) {
  asio::post(waiter->timer.get_executor(), [waiter] {
    waiter->done = true;
    waiter->timer.cancel();
  });
}

void FeedHub::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || anyone_waits() || (!pictures_.empty() && !h264_in_use()); });
    if (quit_) return;
    if (!h264_in_use()) {
      pictures_.clear();
      kept_sizes_.clear();
    }
    trim_after_streams_left(lock);
    if (quit_) return;
    if (!anyone_waits()) continue;
    // Each ask takes the newest frame after the last one that feed took (a
    // first ask, the newest there is), not after the last one the hub took:
    // a feed that was busy sending while the others took a frame still gets
    // it, where the next frame of a still screen may be a second away.
    std::optional<std::uint64_t> oldest;
    for (const auto& e : entries_) {
      for (const auto& w : e->waiters) {
        if (const auto waiter = w.lock(); waiter && (!oldest || waiter->last_seq < *oldest)) oldest = waiter->last_seq;
      }
    }
    const std::uint64_t newer_than = oldest.value_or(last_frame_seq_);
    lock.unlock();
    platform::FramePtr frame = grabber_.latest_frame(newer_than);
    const auto taken = std::chrono::steady_clock::now();
    lock.lock();

    // Who gets this frame's part: every waiter before it. Without a frame,
    // every waiter hears so and asks again.
    struct Job {
      std::shared_ptr<Entry> entry;
      std::vector<std::shared_ptr<Waiter>> waiters;
      FeedEncoder::Result result;
    };
    std::vector<Job> jobs;
    for (const auto& e : entries_) {
      Job job{e, {}, {}};
      std::erase_if(e->waiters, [&](const std::weak_ptr<Waiter>& w) {
        const auto waiter = w.lock();
        if (!waiter) return true;
        if (frame && waiter->last_seq >= frame->seq) return false;
        job.waiters.push_back(waiter);
        return true;
      });
      if (!job.waiters.empty()) jobs.push_back(std::move(job));
    }
    if (!frame) {
      for (const auto& job : jobs) {
        for (const auto& waiter : job.waiters) wake(waiter);
      }
      continue;
    }
    last_frame_seq_ = std::max(last_frame_seq_, frame->seq);
    const std::uint64_t frame_seq = frame->seq;
    screen_w_ = frame->width;
    screen_h_ = frame->height;
    lock.unlock();
    // Every H.264 stream at one size encodes the same picture of the frame;
    // once the pictures are made, a frame no JPEG encoder needs goes back to
    // the grabber, which then needs fewer capture buffers.
    std::vector<PictureSize> made;
    std::vector<const I420Picture*> picture_of(jobs.size(), nullptr);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const auto& h264 = jobs[i].entry->h264;
      if (!h264) continue;
      const auto size = h264->picture_size(frame->width, frame->height);
      if (!size) continue;  // encode() says the stream cannot go on
      const auto same = [&](const PictureSize& s) { return s == *size; };
      auto at = std::find_if(pictures_.begin(), pictures_.end(), [&](const SizedPicture& p) { return same(p.size); });
      if (at == pictures_.end()) {
        at = pictures_.insert(pictures_.end(), SizedPicture{*size, std::make_unique<I420Picture>()});
      }
      if (std::none_of(made.begin(), made.end(), same)) {
        made.push_back(*size);
        try {
          at->picture->update(*frame, size->width, size->height, team_.get());
        } catch (const std::bad_alloc&) {
          // Released: the streams at this size drop this frame.
        }
      }
      picture_of[i] = at->picture.get();
    }
    const bool any_jpeg = std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.entry->h264 == nullptr; });
    if (!any_jpeg) frame.reset();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      Job& job = jobs[i];
      if (!job.entry->h264) {
        job.result = job.entry->encoder.encode(frame, taken);
      } else if (picture_of[i]) {
        job.result = job.entry->h264->encode(*picture_of[i], taken);
      } else {
        job.result.outcome = FeedEncoder::Outcome::failed;
        job.result.part.seq = frame_seq;
      }
    }
    frame.reset();
    for (auto& job : jobs) {
      for (const auto& waiter : job.waiters) {
        waiter->result = job.result;
        wake(waiter);
      }
    }
    // An encoder nobody uses any more goes here, with its buffers, on the
    // only thread that touches it.
    jobs.clear();
    lock.lock();
    drop_unused_pictures();
    trim_after_streams_left(lock);
  }
}

}  // namespace vt::server
