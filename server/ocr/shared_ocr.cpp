#include "server/ocr/shared_ocr.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace vt::server {
namespace asio = boost::asio;

namespace {

// Something under way that several callers wait for: done is set, then the
// signal is cancelled, which wakes every waiter at once.
struct Awaited {
  explicit Awaited(asio::any_io_executor loop) : signal(loop, asio::steady_timer::time_point::max()) {}
  asio::steady_timer signal;
  bool done = false;
  std::exception_ptr error;

  void finish() {
    done = true;
    signal.cancel();
  }
};

// Waits on the event loop until `work` is done; a cancelled wait throws
// OcrWaitCancelled and leaves the work to the others.
asio::awaitable<void> wait_for(const std::shared_ptr<Awaited>& work) {
  if (work->done) co_return;
  co_await work->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!work->done) throw OcrWaitCancelled{};
}

// Runs `f` on `pool` and resumes on the event loop with its result or its
// error. Only values cross: whatever `f` holds is immutable or its own.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::thread_pool& pool, F f) {
  using Result = std::invoke_result_t<F&>;
  // Named before it is awaited: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto job = [f = std::move(f)]() mutable -> asio::awaitable<Result> { co_return f(); };
  co_return co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
}

}  // namespace

struct SharedOcr::Round : Awaited {
  Round(asio::any_io_executor loop, OcrRegion r) : Awaited(loop), region(r), started(Clock::now()) {}
  OcrRegion region;
  Clock::time_point started;
  std::optional<std::string> text;
};

struct SharedOcr::Translation : Awaited {
  using Awaited::Awaited;
  std::string text;
  Clock::time_point finished;
};

SharedOcr::SharedOcr(asio::any_io_executor loop, asio::thread_pool& pool) : loop_(std::move(loop)), pool_(pool) {}

void SharedOcr::stop() { stop_.request_stop(); }

asio::awaitable<std::optional<std::string>> SharedOcr::read(platform::ScreenGrabber& grabber,
                                                             platform::OcrEngine& engine, OcrRegion region,
                                                             std::chrono::milliseconds max_age) {
  const auto same_region = [&](const Round& r) {
    return r.region.x == region.x && r.region.y == region.y && r.region.w == region.w && r.region.h == region.h;
  };
  for (;;) {
    if (round_ && !round_->done) {
      const std::shared_ptr<Round> under_way = round_;
      co_await wait_for(under_way);
      // A read that was under way is this caller's, however long it took: a
      // machine whose reads take longer than `max_age` would otherwise start
      // one after another and never answer. Only a moved region reads afresh.
      if (same_region(*under_way)) {
        if (under_way->error) std::rethrow_exception(under_way->error);
        co_return under_way->text;
      }
      continue;
    }
    if (round_ && same_region(*round_) && Clock::now() - round_->started < max_age) {
      if (round_->error) std::rethrow_exception(round_->error);
      co_return round_->text;
    }
    round_ = std::make_shared<Round>(loop_, region);
    asio::co_spawn(loop_, run_round(round_, &grabber, &engine), asio::detached);
  }
}

asio::awaitable<void> SharedOcr::run_round(std::shared_ptr<Round> round, platform::ScreenGrabber* grabber,
                                           platform::OcrEngine* engine) {
  const auto self = shared_from_this();
  const std::stop_token stop = stop_.get_token();
  try {
    auto crop = [grabber, region = round->region, stop] {
      auto bmp = ocr_screenshot_crop(*grabber, region, stop);
      return bmp ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*bmp)) : nullptr;
    };
    const std::shared_ptr<const std::vector<std::uint8_t>> bmp = co_await on_pool(pool_, std::move(crop));
    if (!bmp || bmp->empty()) {
      round->text.reset();
    } else if (recognised_crop_ && *recognised_crop_ == *bmp) {
      // Nothing changed in the region: the text is the one read from it.
      round->text = recognised_text_;
    } else {
      auto recognise = [engine, bmp, stop] { return engine->recognize(*bmp, stop); };
      std::string text = co_await on_pool(pool_, std::move(recognise));
      ++recognitions_;
      recognised_crop_ = bmp;
      recognised_text_ = text;
      round->text = std::move(text);
    }
  } catch (...) {
    round->error = std::current_exception();
  }
  round->finish();
}

void SharedOcr::forget_translation(const std::string& text) {
  translated_.erase(text);
  translated_order_.erase(std::remove(translated_order_.begin(), translated_order_.end(), text),
                          translated_order_.end());
}

asio::awaitable<std::string> SharedOcr::translate(platform::Translator& translator, const std::string& text,
                                                  std::chrono::milliseconds failure_age) {
  std::shared_ptr<Translation> job;
  if (const auto it = translated_.find(text); it != translated_.end()) {
    job = it->second;
    if (job->done && job->error && Clock::now() - job->finished >= failure_age) {
      forget_translation(text);
      job.reset();
    }
  }
  if (!job) {
    // The oldest go first; one still under way stays known to its waiters.
    while (translated_.size() >= TRANSLATIONS_KEPT) {
      const std::string oldest = translated_order_.front();
      forget_translation(oldest);
    }
    job = std::make_shared<Translation>(loop_);
    translated_.emplace(text, job);
    translated_order_.push_back(text);
    asio::co_spawn(loop_, run_translation(job, &translator, text), asio::detached);
  }
  co_await wait_for(job);
  if (job->error) std::rethrow_exception(job->error);
  co_return job->text;
}

asio::awaitable<void> SharedOcr::run_translation(std::shared_ptr<Translation> job, platform::Translator* translator,
                                                 std::string text) {
  const auto self = shared_from_this();
  const std::stop_token stop = stop_.get_token();
  try {
    auto translate = [translator, text = std::move(text), stop] { return translator->translate(text, stop); };
    job->text = co_await on_pool(pool_, std::move(translate));
  } catch (...) {
    job->error = std::current_exception();
  }
  ++translations_;
  job->finished = Clock::now();
  job->finish();
}

}  // namespace vt::server
