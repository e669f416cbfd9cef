#pragma once

#include <stdexcept>

namespace vt::server {

// A control message that cannot be handled as sent: not an object, a `data`
// that is not an object, a field whose conversion fails, a key that is not a
// string, a pointer target that is not a finite pixel. Its connection ends
// (close code 1007); no other exception means that.
class MalformedMessage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vt::server
