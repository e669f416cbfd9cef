#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

// A stand-in for the translation service on 127.0.0.1 (an ephemeral port):
// answers GET /translate_a/single?...&q=TEXT in the service's JSON shape
// with "TR<" + TEXT + ">" split into two segments, or misbehaves as told.
class FakeTranslateServer {
 public:
  enum class Mode { translate, unavailable /* 503 */, hang /* never answers */, garbage /* 200, not JSON */ };

  FakeTranslateServer();
  FakeTranslateServer(const FakeTranslateServer&) = delete;
  FakeTranslateServer& operator=(const FakeTranslateServer&) = delete;
  ~FakeTranslateServer();

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  void set_mode(Mode mode) { mode_ = mode; }
  // Every text translates to `answer` from now on (empty: translation_of).
  void set_answer(const std::string& answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }
  // The decoded q of every request so far.
  std::vector<std::string> texts() const;
  static std::string translation_of(const std::string& text) { return "TR<" + text + ">"; }

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::translate};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::string answer_;
  std::vector<int> hung_;
  std::thread thread_;
};

}  // namespace vt::test
