#include "bench/feed/viewer.h"

#include "bench/feed/painter.h"
#include "tests/support/net_client.h"

#include <poll.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <stdexcept>

namespace vt::bench {
namespace {

class FeedStream final : public PartStream {
 public:
  explicit FeedStream(std::uint16_t port) : client_(port) {
    if (client_.head().status != 200) throw std::runtime_error("/video_feed answered " + std::to_string(client_.head().status));
  }
  std::optional<std::string> next_part(std::chrono::milliseconds timeout) override {
    auto part = client_.next_part(timeout);
    if (!part) ended_ = client_.ended(std::chrono::milliseconds(0));
    return part;
  }
  bool ended() const override { return ended_; }

 private:
  test::MjpegClient client_;
  bool ended_ = false;
};

class PipeStream final : public PartStream {
 public:
  explicit PipeStream(int fd) : fd_(fd) {}
  ~PipeStream() override { close(fd_); }

  std::optional<std::string> next_part(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    const std::string head = buffer_.substr(0, head_end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("content-length:");
    if (at == std::string::npos) throw std::runtime_error("mpjpeg part without Content-length");
    const size_t length = std::stoul(head.substr(at + 15));
    const size_t body = head_end + 4;
    while (buffer_.size() < body + length) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string jpeg = buffer_.substr(body, length);
    // What follows the body (CR LF, then the next boundary) stays for the next call.
    buffer_.erase(0, body + length);
    return jpeg;
  }
  bool ended() const override { return eof_; }

 private:
  bool fill(Clock::time_point deadline) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[65536];
    const ssize_t n = read(fd_, tmp, sizeof tmp);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace

std::unique_ptr<PartStream> open_feed(std::uint16_t port) { return std::make_unique<FeedStream>(port); }
std::unique_ptr<PartStream> pipe_stream(int fd) { return std::make_unique<PipeStream>(fd); }

Viewer::Viewer(std::unique_ptr<PartStream> stream, const Painter* painter, int screen_width,
               std::chrono::milliseconds pause)
    : stream_(std::move(stream)), painter_(painter), screen_width_(screen_width), pause_(pause) {
  arrivals_.reserve(16384);
  reader_ = std::thread([this] { read_loop(); });
  if (painter_ != nullptr) decoder_ = std::thread([this] { decode_loop(); });
}

Viewer::~Viewer() {
  quit_ = true;
  decode_ready_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (decoder_.joinable()) decoder_.join();
}

void Viewer::read_loop() {
  try {
    while (!quit_) {
      auto part = stream_->next_part(std::chrono::milliseconds(100));
      const auto at = Clock::now();
      if (!part) {
        if (stream_->ended()) throw std::runtime_error("the stream ended");
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        arrivals_.push_back({at, part->size()});
        if (painter_ != nullptr && to_decode_.size() < 8) {
          to_decode_.emplace_back(at, std::move(*part));
          decode_ready_.notify_one();
        }
      }
      for (auto slept = std::chrono::milliseconds(0); slept < pause_ && !quit_; slept += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    error_ = e.what();
  }
}

void Viewer::decode_loop() {
  int last_code = -1;
  for (;;) {
    std::pair<Clock::time_point, std::string> item;
    {
      std::unique_lock lock(mutex_);
      decode_ready_.wait(lock, [&] { return quit_ || !to_decode_.empty(); });
      if (quit_) return;
      item = std::move(to_decode_.front());
      to_decode_.pop_front();
    }
    const std::vector<unsigned char> bytes(item.second.begin(), item.second.end());
    const cv::Mat grey = cv::imdecode(bytes, cv::IMREAD_REDUCED_GRAYSCALE_2);
    const auto code = grey.empty() ? std::nullopt : read_patch_code(grey, screen_width_);
    std::lock_guard lock(mutex_);
    if (!code) {
      ++undecodable_;
      continue;
    }
    if (*code == last_code) continue;
    last_code = *code;
    if (const auto painted = painter_->painted_at(*code)) {
      latencies_.push_back({item.first, std::chrono::duration<double, std::milli>(item.first - *painted).count()});
    }
  }
}

WindowStats Viewer::window(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(mutex_);
  WindowStats s;
  Clock::time_point first{};
  Clock::time_point last{};
  double bytes = 0;
  for (const auto& a : arrivals_) {
    if (a.at < from || a.at >= to) continue;
    if (s.parts == 0) first = a.at;
    last = a.at;
    ++s.parts;
    bytes += static_cast<double>(a.bytes);
  }
  if (s.parts >= 2) s.fps = static_cast<double>(s.parts - 1) / std::chrono::duration<double>(last - first).count();
  if (s.parts > 0) s.mean_kib = bytes / static_cast<double>(s.parts) / 1024;
  return s;
}

std::vector<double> Viewer::latencies_ms(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(mutex_);
  std::vector<double> out;
  for (const auto& s : latencies_) {
    if (s.at >= from && s.at < to) out.push_back(s.ms);
  }
  return out;
}

std::size_t Viewer::parts() const {
  std::lock_guard lock(mutex_);
  return arrivals_.size();
}

std::size_t Viewer::unreadable() const {
  std::lock_guard lock(mutex_);
  return undecodable_;
}

std::string Viewer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace vt::bench
