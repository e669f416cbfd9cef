#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vt::platform {

struct ClipboardResult {
  bool ok = false;
  std::string text;   // UTF-8; the clipboard's text for a read
  std::string error;  // why not, when !ok (English, for the user)
};

// The desktop's clipboard, as text. Thread-safety: any thread. Each call
// hands its result to `done` exactly once, on the clipboard's own thread or
// inside the call, within about the time-out; `done` must not block.
class Clipboard {
 public:
  using Done = std::function<void(ClipboardResult)>;
  // Longest text either way, in bytes.
  static constexpr std::size_t MAX_SET_BYTES = 64 * 1024;
  static constexpr std::size_t MAX_GET_BYTES = 1024 * 1024;

  virtual ~Clipboard() = default;

  // Makes UTF-8 `text` (at most MAX_SET_BYTES) what the desktop pastes. It
  // stays there until another program puts something else there.
  virtual void set_text(std::string text, Done done) = 0;
  // Reads the text that the desktop would paste; gives up after `timeout`.
  // An empty clipboard is ok with an empty text.
  virtual void get_text(std::chrono::milliseconds timeout, Done done) = 0;
};

// The clipboard of the desktop named by the environment (DISPLAY on X11).
// Opens nothing until first used; a desktop that cannot be reached fails
// each call with a readable error.
std::unique_ptr<Clipboard> make_clipboard();

}  // namespace vt::platform
