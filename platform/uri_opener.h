#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vt::platform {

// Opens URIs with the programs the desktop has registered for their scheme.
// Called on the server's event-loop thread; each call is short.
class UriOpener {
 public:
  virtual ~UriOpener() = default;
  // Whether a program is registered for URIs of `scheme` ("steam"), as the
  // desktop's opener would find it.
  virtual bool has_handler(std::string_view scheme) = 0;
  // Starts the desktop's opener on `uri` without waiting for it. Throws
  // std::system_error with the reason when it cannot start.
  virtual void open(const std::string& uri) = 0;
};

std::unique_ptr<UriOpener> make_uri_opener();

}  // namespace vt::platform
