#pragma once

// A clipboard that records what it is asked and answers at once, as told.

#include "platform/clipboard.h"

#include <string>
#include <vector>

namespace vt::test {

class RecordingClipboard final : public platform::Clipboard {
 public:
  void set_text(std::string text, Done done) override {
    sets.push_back(text);
    if (!fail.empty()) return done({false, {}, fail});
    content = std::move(text);
    done({true, {}, {}});
  }
  void get_text(std::chrono::milliseconds timeout, Done done) override {
    get_timeouts.push_back(timeout);
    if (!fail.empty()) return done({false, {}, fail});
    done({true, content, {}});
  }

  std::vector<std::string> sets;
  std::vector<std::chrono::milliseconds> get_timeouts;
  std::string content;
  std::string fail;  // when set, every call fails with it
};

}  // namespace vt::test
