#pragma once

#include <string>
#include <sys/types.h>

namespace vt::test {

// A private X server for one test process. Xvfb picks a free display number
// itself (-displayfd), so concurrent test binaries never collide.
class Xvfb {
 public:
  Xvfb(int width, int height, int depth = 24);
  // On the given display (":N"), e.g. to start an X server again where one
  // was killed; ready when the constructor returns.
  Xvfb(const std::string& display, int width, int height, int depth = 24);
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb();

  // ":N", ready for XOpenDisplay.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Ends the X server at once (SIGKILL), as a crash or a logout would. The
  // display number stays reserved for this process (its lock file names
  // this process), so that no other test's X server takes it meanwhile;
  // the display constructor on it releases it.
  void kill_now();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vt::test
