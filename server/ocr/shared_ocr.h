#pragma once

#include "platform/ocr_engine.h"
#include "platform/screen_grabber.h"
#include "platform/translator.h"
#include "server/ocr/ocr_crop.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vt::server {

// Thrown to a caller whose wait was cancelled (its connection ended); the
// work it waited for goes on for the others.
struct OcrWaitCancelled {};

// The screen-text work of the whole server, shared by the OCR loops of every
// control connection, so that the cost does not grow with the connections:
// one read of the region at a time, whose result every loop that asks while
// it is under way, or soon after it began, gets as well; a recognition only
// when the region's pixels differ from the last recognised ones; and one
// translation per text, kept for the next loops that ask for the same text.
//
// Event-loop thread only (one loop per object). The crops, recognitions and
// translations run on `pool`, one crop or recognition at a time. Kept alive
// by its callers and by its work under way; stop() ends that work soon.
class SharedOcr : public std::enable_shared_from_this<SharedOcr> {
 public:
  // Translations kept for later callers.
  static constexpr std::size_t TRANSLATIONS_KEPT = 32;

  SharedOcr(boost::asio::any_io_executor loop, boost::asio::thread_pool& pool);
  SharedOcr(const SharedOcr&) = delete;
  SharedOcr& operator=(const SharedOcr&) = delete;

  // The text of `region` on the current screen (empty when none is read),
  // or nothing when the grabber gave no frame. A read of the same region
  // that began less than `max_age` ago, or is under way, is shared. Errors of
  // the crop or the recognition reach every caller of that read;
  // OcrWaitCancelled when the caller's wait is cancelled. `grabber` and
  // `engine` must outlive the pool's work.
  boost::asio::awaitable<std::optional<std::string>> read(platform::ScreenGrabber& grabber,
                                                          platform::OcrEngine& engine, OcrRegion region,
                                                          std::chrono::milliseconds max_age);

  // The translation of `text`, shared with every caller of the same text
  // while it is under way and kept afterwards; a failure reaches the callers
  // of the next `failure_age` too, and is asked again after that.
  boost::asio::awaitable<std::string> translate(platform::Translator& translator, const std::string& text,
                                                std::chrono::milliseconds failure_age);

  // Asks the work under way on the pool to end soon (the server is ending);
  // its callers then get an error.
  void stop();

  // Recognitions and translations run so far.
  std::uint64_t recognitions() const { return recognitions_; }
  std::uint64_t translations() const { return translations_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Round;
  struct Translation;

  boost::asio::awaitable<void> run_round(std::shared_ptr<Round> round, platform::ScreenGrabber* grabber,
                                         platform::OcrEngine* engine);
  boost::asio::awaitable<void> run_translation(std::shared_ptr<Translation> job, platform::Translator* translator,
                                               std::string text);
  void forget_translation(const std::string& text);

  boost::asio::any_io_executor loop_;
  boost::asio::thread_pool& pool_;
  std::stop_source stop_;
  std::shared_ptr<Round> round_;  // the latest read, under way or done
  std::shared_ptr<const std::vector<std::uint8_t>> recognised_crop_;
  std::string recognised_text_;
  std::map<std::string, std::shared_ptr<Translation>> translated_;
  std::deque<std::string> translated_order_;  // oldest first
  std::uint64_t recognitions_ = 0;
  std::uint64_t translations_ = 0;
};

}  // namespace vt::server
