// The clipboard on X11: a selection owner and reader on a thread and a
// display connection of its own (opened by the first request, kept while
// the process runs, since an owner must stay connected for its text to be
// pasted). Text from a client is offered as the CLIPBOARD selection (Ctrl+V)
// and as PRIMARY (middle click, Shift+Insert in terminals), in UTF-8 and, for
// old programs, Latin-1. A read asks the CLIPBOARD's owner for UTF-8 text
// (Latin-1 when it has none), large answers in pieces (INCR); reads that
// come while one is under way share its answer.

#include "platform/clipboard.h"
#include "platform/linux/x11_display.h"

#include <X11/Xatom.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vt::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads waiting for one answer; beyond this a request is refused at once.
constexpr std::size_t WAITING_READS_LIMIT = 16;

struct Request {
  bool set = false;
  std::string text;
  std::chrono::milliseconds timeout{};
  Clipboard::Done done;
};

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (const char c : in) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// Characters outside Latin-1 become '?'; broken UTF-8 bytes are skipped.
std::string utf8_to_latin1(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const auto lead = static_cast<unsigned char>(in[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > in.size()) {
      ++i;
      continue;
    }
    if (len == 1) {
      out += in[i];
    } else if (len == 2 && lead <= 0xC3) {
      out += static_cast<char>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F));
    } else {
      out += '?';
    }
    i += len;
  }
  return out;
}

// One display connection with the window that owns and receives selections.
class SelectionWindow {
 public:
  SelectionWindow() : display_(x11::open_display()) {
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    // Property changes carry the pieces of a large answer.
    XSelectInput(d, window_, PropertyChangeMask);
    const char* names[] = {"CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT", "INCR", "text/plain;charset=utf-8",
                           "VT_CLIPBOARD_READ"};
    Atom atoms[std::size(names)] = {};
    XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
    clipboard = atoms[0];
    targets = atoms[1];
    utf8 = atoms[2];
    text = atoms[3];
    incr = atoms[4];
    mime_utf8 = atoms[5];
    read_property = atoms[6];
    XFlush(d);
    x11::throw_if_lost(d);
  }
  ~SelectionWindow() {
    if (!x11::lost(display_.get())) XDestroyWindow(display_.get(), window_);
  }
  SelectionWindow(const SelectionWindow&) = delete;
  SelectionWindow& operator=(const SelectionWindow&) = delete;

  Display* display() const { return display_.get(); }
  Window window() const { return window_; }
  bool broken() const { return x11::lost(display_.get()); }

  Atom clipboard = 0, targets = 0, utf8 = 0, text = 0, incr = 0, mime_utf8 = 0, read_property = 0;

 private:
  x11::DisplayPtr display_;
  Window window_ = 0;
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard() {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    poke();
    thread_.join();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  void set_text(std::string text, Done done) override { push(Request{true, std::move(text), {}, std::move(done)}); }

  void get_text(std::chrono::milliseconds timeout, Done done) override {
    push(Request{false, {}, timeout, std::move(done)});
  }

 private:
  void push(Request r) {
    {
      std::lock_guard lock(mutex_);
      if (!quit_) {
        requests_.push_back(std::move(r));
        r.done = nullptr;
      }
    }
    if (r.done) {
      r.done({false, {}, "the clipboard is closing"});
      return;
    }
    poke();
  }

  void poke() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }

  static void answer(Done& done, ClipboardResult r) {
    if (!done) return;
    try {
      done(std::move(r));
    } catch (...) {
    }
    done = nullptr;
  }

  void finish_read(const ClipboardResult& r) {
    for (auto& done : waiting_) answer(done, r);
    waiting_.clear();
    reading_ = false;
    incr_ = false;
    received_.clear();
  }

  // Drops the connection and what it held: the owned text goes with it.
  void drop_connection(const std::string& why) {
    finish_read({false, {}, why});
    owned_.reset();
    own_clipboard_ = own_primary_ = false;
    window_.reset();
  }

  bool connect() {
    if (window_ && !window_->broken()) return true;
    window_.reset();
    owned_.reset();
    own_clipboard_ = own_primary_ = false;
    try {
      window_ = std::make_unique<SelectionWindow>();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void handle_set(Request& r) {
    if (r.text.size() > MAX_SET_BYTES) return answer(r.done, {false, {}, "the text is larger than 64 KiB"});
    Display* d = window_->display();
    // One request must carry the whole text, header included.
    const long max_bytes = std::max(XExtendedMaxRequestSize(d), XMaxRequestSize(d)) * 4 - 64;
    if (static_cast<long>(r.text.size()) > max_bytes) {
      return answer(r.done, {false, {}, "the text is too large for this X server"});
    }
    XSetSelectionOwner(d, window_->clipboard, window_->window(), CurrentTime);
    XSetSelectionOwner(d, XA_PRIMARY, window_->window(), CurrentTime);
    own_clipboard_ = XGetSelectionOwner(d, window_->clipboard) == window_->window();
    own_primary_ = XGetSelectionOwner(d, XA_PRIMARY) == window_->window();
    if (window_->broken()) return answer(r.done, {false, {}, "the PC's desktop cannot be reached"});
    if (!own_clipboard_) return answer(r.done, {false, {}, "the desktop did not take the text"});
    owned_ = std::move(r.text);
    answer(r.done, {true, {}, {}});
  }

  void handle_get(Request& r) {
    Display* d = window_->display();
    const Window owner = XGetSelectionOwner(d, window_->clipboard);
    if (window_->broken()) return answer(r.done, {false, {}, "the PC's desktop cannot be reached"});
    if (owner == window_->window() && owned_) return answer(r.done, {true, *owned_, {}});
    if (owner == None) return answer(r.done, {true, {}, {}});
    if (reading_) {
      if (waiting_.size() >= WAITING_READS_LIMIT) return answer(r.done, {false, {}, "too many reads at once"});
      waiting_.push_back(std::move(r.done));
      return;
    }
    reading_ = true;
    asked_ = window_->utf8;
    read_deadline_ = Clock::now() + r.timeout;
    waiting_.push_back(std::move(r.done));
    XDeleteProperty(d, window_->window(), window_->read_property);
    XConvertSelection(d, window_->clipboard, asked_, window_->read_property, window_->window(), CurrentTime);
    XFlush(d);
  }

  // The property's whole value, deleted once read; nothing when it is not there.
  std::optional<std::string> take_property(Atom* type) {
    Display* d = window_->display();
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const long longest = static_cast<long>(MAX_GET_BYTES / 4 + 1);
    if (XGetWindowProperty(d, window_->window(), window_->read_property, 0, longest, True, AnyPropertyType, &actual,
                           &format, &count, &after, &data) != Success) {
      return std::nullopt;
    }
    std::optional<std::string> value;
    if (actual != None) {
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      value.emplace(reinterpret_cast<const char*>(data), count * unit);
      if (after > 0) value->append(MAX_GET_BYTES, '\0');  // marks it as too large
    }
    if (data != nullptr) XFree(data);
    *type = actual;
    return value;
  }

  ClipboardResult text_result(Atom type, std::string bytes) {
    if (bytes.size() > MAX_GET_BYTES) return {false, {}, "the PC's clipboard text is larger than 1 MiB"};
    if (type == XA_STRING) return {true, latin1_to_utf8(bytes), {}};
    return {true, std::move(bytes), {}};
  }

  void on_selection_notify(const XSelectionEvent& ev) {
    if (!reading_ || ev.selection != window_->clipboard || ev.requestor != window_->window()) return;
    if (ev.property == None) {
      // No UTF-8 text: perhaps Latin-1 text.
      if (asked_ == window_->utf8) {
        asked_ = XA_STRING;
        XConvertSelection(window_->display(), window_->clipboard, asked_, window_->read_property, window_->window(),
                          CurrentTime);
        XFlush(window_->display());
        return;
      }
      return finish_read({false, {}, "the PC's clipboard holds no text"});
    }
    Atom type = None;
    auto value = take_property(&type);
    if (!value) return finish_read({false, {}, "the clipboard's owner gave no text"});
    if (type == window_->incr) {
      // Deleting the property (done above) asks for the first piece.
      incr_ = true;
      incr_type_ = None;
      received_.clear();
      XFlush(window_->display());
      return;
    }
    finish_read(text_result(type, std::move(*value)));
  }

  void on_property(const XPropertyEvent& ev) {
    if (!reading_ || !incr_ || ev.window != window_->window() || ev.atom != window_->read_property ||
        ev.state != PropertyNewValue) {
      return;
    }
    Atom type = None;
    auto piece = take_property(&type);
    XFlush(window_->display());
    if (!piece) return;
    if (piece->empty()) return finish_read(text_result(incr_type_, std::move(received_)));
    incr_type_ = type;
    received_ += *piece;
    if (received_.size() > MAX_GET_BYTES) finish_read(text_result(type, std::move(received_)));
  }

  void on_selection_request(const XSelectionRequestEvent& req) {
    Display* d = window_->display();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Obsolete requestors name no property: the target is the property then.
    const Atom property = req.property != None ? req.property : req.target;
    reply.property = None;
    const bool ours = owned_ && ((req.selection == window_->clipboard && own_clipboard_) ||
                                 (req.selection == XA_PRIMARY && own_primary_));
    if (ours) {
      if (req.target == window_->targets) {
        const Atom offered[] = {window_->targets, window_->utf8, window_->mime_utf8, window_->text, XA_STRING};
        XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), static_cast<int>(std::size(offered)));
        reply.property = property;
      } else if (req.target == window_->utf8 || req.target == window_->text || req.target == window_->mime_utf8) {
        const Atom type = req.target == window_->mime_utf8 ? window_->mime_utf8 : window_->utf8;
        XChangeProperty(d, req.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned_->data()), static_cast<int>(owned_->size()));
        reply.property = property;
      } else if (req.target == XA_STRING) {
        const std::string latin1 = utf8_to_latin1(*owned_);
        XChangeProperty(d, req.requestor, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
        reply.property = property;
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
    // A requestor that went away meanwhile gives an error; it concerns that request only.
    XSync(d, False);
    x11::take_error(d);
  }

  void on_selection_clear(const XSelectionClearEvent& ev) {
    if (ev.selection == window_->clipboard) own_clipboard_ = false;
    if (ev.selection == XA_PRIMARY) own_primary_ = false;
    if (!own_clipboard_ && !own_primary_) owned_.reset();
  }

  void read_events() {
    Display* d = window_->display();
    while (!window_->broken() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      switch (ev.type) {
        case SelectionRequest:
          on_selection_request(ev.xselectionrequest);
          break;
        case SelectionClear:
          on_selection_clear(ev.xselectionclear);
          break;
        case SelectionNotify:
          on_selection_notify(ev.xselection);
          break;
        case PropertyNotify:
          on_property(ev.xproperty);
          break;
        default:
          break;
      }
    }
  }

  void run() {
    for (;;) {
      std::deque<Request> requests;
      bool quit = false;
      {
        std::lock_guard lock(mutex_);
        requests.swap(requests_);
        quit = quit_;
      }
      if (quit) {
        for (auto& r : requests) answer(r.done, {false, {}, "the clipboard is closing"});
        finish_read({false, {}, "the clipboard is closing"});
        return;
      }
      if (!requests.empty() && !connect()) {
        for (auto& r : requests) answer(r.done, {false, {}, "the PC's desktop cannot be reached"});
        requests.clear();
      }
      for (auto& r : requests) {
        if (r.set) {
          handle_set(r);
        } else {
          handle_get(r);
        }
      }
      if (window_) {
        read_events();
        if (window_->broken()) drop_connection("the PC's desktop cannot be reached");
      }
      if (reading_ && Clock::now() >= read_deadline_) {
        finish_read({false, {}, "the program that holds the clipboard did not answer in time"});
      }
      if (window_ && XEventsQueued(window_->display(), QueuedAlready) > 0) continue;
      pollfd p[2] = {{wake_fd_, POLLIN, 0}, {window_ ? ConnectionNumber(window_->display()) : -1, POLLIN, 0}};
      int timeout_ms = -1;
      if (reading_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(read_deadline_ - Clock::now());
        timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      const int n = poll(p, window_ ? 2 : 1, timeout_ms);
      if (n > 0 && (p[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = read(wake_fd_, &count, sizeof count);
      }
      if (n > 0 && (p[1].revents & (POLLERR | POLLHUP)) != 0) {
        drop_connection("the PC's desktop cannot be reached");
      }
    }
  }

  std::mutex mutex_;
  std::deque<Request> requests_;
  bool quit_ = false;
  int wake_fd_ = -1;

  // Clipboard thread only.
  std::unique_ptr<SelectionWindow> window_;
  std::optional<std::string> owned_;  // the text offered, while either selection is ours
  bool own_clipboard_ = false;
  bool own_primary_ = false;
  bool reading_ = false;
  Atom asked_ = 0;
  Clock::time_point read_deadline_{};
  std::vector<Done> waiting_;
  bool incr_ = false;
  Atom incr_type_ = 0;
  std::string received_;

  std::thread thread_;
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard() { return std::make_unique<X11Clipboard>(); }

}  // namespace vt::platform
