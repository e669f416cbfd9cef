#pragma once

// Owners of the GLib handles of the GNOME session code, each with its own
// release, so that no early return leaks one.

#include <gio/gio.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vt::platform::wayland {

struct GObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantRelease {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct GMainContextRelease {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct GMainLoopRelease {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectRelease>;
using VariantPtr = std::unique_ptr<GVariant, GVariantRelease>;
using MainContextPtr = std::unique_ptr<GMainContext, GMainContextRelease>;
using MainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopRelease>;

// Takes ownership of a GError out-parameter: `call(..., error.out())`.
class ErrorSlot {
 public:
  GError** out() { return &raw_; }
  ~ErrorSlot() {
    if (raw_ != nullptr) g_error_free(raw_);
  }
  explicit operator bool() const { return raw_ != nullptr; }
  std::string message() const { return raw_ != nullptr ? raw_->message : "unknown error"; }

 private:
  GError* raw_ = nullptr;
};

}  // namespace vt::platform::wayland
