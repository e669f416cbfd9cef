#include "server/audio/audio_capture.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace vt::server {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

static_assert(std::endian::native == std::endian::little, "the wire carries the machine's own little-endian floats");

// Blocks handed to the loop but not yet fanned out: beyond this the loop is
// behind by a sixth of a second, and a new block is dropped rather than queued.
constexpr int POSTED_BLOCK_LIMIT = 8;

std::string seconds_text(std::chrono::milliseconds ms) {
  const auto tenths = (ms.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

}  // namespace

std::optional<platform::AudioDevice> choose_loopback(const platform::AudioDevice& speaker,
                                                     const std::vector<platform::AudioDevice>& devices) {
  for (const auto& d : devices) {
    if (d.id == speaker.id) return d;
  }
  for (const auto& d : devices) {
    if (d.name == speaker.name) return d;
  }
  return std::nullopt;
}

asio::execution_context::id AudioCapture::id;

AudioCapture::AudioCapture(asio::execution_context& context) : service(context) {}

AudioCapture::~AudioCapture() { shutdown(); }

void AudioCapture::shutdown() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  listeners_.clear();
}

void AudioCapture::add(std::shared_ptr<AudioListener> listener, const asio::any_io_executor& loop,
                       std::shared_ptr<platform::AudioSource> source, std::ostream& log,
                       const AudioCaptureTiming& timing) {
  listeners_.push_back({std::move(listener), std::chrono::steady_clock::now()});
  {
    std::lock_guard lock(mutex_);
    ++listening_;
  }
  changed_.notify_all();
  if (!thread_.joinable()) {
    loop_ = loop;
    source_ = std::move(source);
    log_ = &log;
    timing_ = timing;
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  }
}

void AudioCapture::remove(const AudioListener* listener) {
  const auto it = std::find_if(listeners_.begin(), listeners_.end(),
                               [&](const Entry& e) { return e.listener.get() == listener; });
  if (it == listeners_.end()) return;
  listeners_.erase(it);
  std::lock_guard lock(mutex_);
  --listening_;
}

void AudioCapture::run(std::stop_token stop) {
  auto pause = timing_.first_retry;
  std::string last_error;  // of the current run of failures
  while (wait_for_listeners(stop)) {
    const Outcome outcome = capture_while_listened(stop);
    if (stop.stop_requested()) return;
    if (outcome.delivered) {
      pause = timing_.first_retry;
      last_error.clear();
    }
    if (outcome.error.empty()) continue;  // nobody listens any more
    if (outcome.error != last_error) post_log(outcome.error, outcome.trace);
    last_error = outcome.error;
    post_give_up_check();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, stop, pause, [] { return false; });
    pause = std::min(pause * 2, timing_.longest_retry);
  }
}

bool AudioCapture::wait_for_listeners(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  return changed_.wait(lock, stop, [this] { return listening_ > 0; });
}

bool AudioCapture::listened() {
  std::lock_guard lock(mutex_);
  return listening_ > 0;
}

AudioCapture::Outcome AudioCapture::capture_while_listened(const std::stop_token& stop) {
  Outcome outcome;
  const char* stage = "listing the devices";
  try {
    const auto speaker = source_->default_speaker(stop);
    const auto device = choose_loopback(speaker, source_->all_microphones(true, stop));
    if (!device) {
      outcome.error = "Error: Could not find loopback for " + speaker.name;
      return outcome;
    }
    stage = "opening the recorder";
    const auto recorder = source_->open_recorder(*device, SAMPLE_RATE, stop);
    post_log("Capturing Audio from: " + device->name, {});
    stage = "recording";
    std::vector<float> samples;
    bool first = true;
    while (!stop.stop_requested() && listened()) {
      const auto limit = first ? std::max(timing_.first_block_limit, timing_.stall_limit) : timing_.stall_limit;
      switch (recorder->record(BLOCK_SIZE, samples, limit, stop)) {
        case platform::RecordStatus::stopped:
          return outcome;
        case platform::RecordStatus::stalled:
          throw std::runtime_error("no sound from " + device->name + " for " + seconds_text(limit));
        case platform::RecordStatus::ok:
          break;
      }
      auto block = std::make_shared<AudioBlock>(samples.size() * sizeof(float));
      std::memcpy(block->data(), samples.data(), block->size());
      post_block(std::move(block));
      outcome.delivered = true;
      first = false;
    }
  } catch (const std::exception& e) {
    if (stop.stop_requested()) return outcome;
    outcome.error = std::string("Audio Capture Error: ") + e.what();
    outcome.trace = std::string("  in the audio capture thread, while ") + stage + ": " + e.what() + "\n";
  }
  return outcome;
}

void AudioCapture::post_block(std::shared_ptr<const AudioBlock> block) {
  if (posted_blocks_.fetch_add(1) >= POSTED_BLOCK_LIMIT) {
    --posted_blocks_;
    return;
  }
  asio::post(loop_, [this, block = std::move(block)] {
    --posted_blocks_;
    fan_out(block);
  });
}

void AudioCapture::post_log(std::string line, std::string trace) {
  asio::post(loop_, [this, line = std::move(line), trace = std::move(trace)] {
    *log_ << line << std::endl;
    if (!trace.empty()) std::cerr << trace << std::flush;
  });
}

void AudioCapture::post_give_up_check() {
  asio::post(loop_, [this] { give_up_unheard(); });
}

void AudioCapture::fan_out(const std::shared_ptr<const AudioBlock>& block) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& e : listeners_) {
    e.last_heard = now;
    e.listener->deliver(block);
  }
}

void AudioCapture::give_up_unheard() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<AudioListener>> unheard;
  for (const auto& e : listeners_) {
    if (now - e.last_heard >= timing_.give_up) unheard.push_back(e.listener);
  }
  for (const auto& listener : unheard) listener->give_up();
}

}  // namespace vt::server
