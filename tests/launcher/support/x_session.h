#pragma once

// A private X display and the few things a person does with the launcher on
// it: find its window, look at it, click, close it. Also the private network
// and the loopback HTTP check used by the end-to-end test and the benchmark.
// Xlib stays inside x_session.cpp.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {
class Xvfb;
}  // namespace vt::test

namespace vt::launcher::testing {

// Moves this process into a network namespace of its own with loopback up,
// so that port 8000 is free whatever else runs. False when not permitted.
bool enter_private_network();

// Makes orphaned descendants children of this process, so none escapes the
// process-table checks.
void become_subreaper();

// An Xvfb started for this process on a free display number of its choosing.
class PrivateDisplay {
 public:
  PrivateDisplay(int width = 1280, int height = 800);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return display_ != nullptr; }
  const std::string& name() const { return name_; }  // ":N"

  struct Window {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The mapped top-level window with this title, if there is one.
  std::optional<Window> find_window(const std::string& title);

  // The window's pixels as 0xRRGGBB, row by row.
  std::vector<uint32_t> capture(const Window& window);

  // Left click at a point of the screen, through XTest.
  void click(int x, int y);
  void move_pointer(int x, int y);
  // A plain window of `colour` (0xRRGGBB, the display's TrueColor order)
  // mapped over `window`, as another program's window would lie on it; gone
  // with the display.
  unsigned long cover(const Window& window, uint32_t colour);
  // What a window manager sends when the title bar's close button is pressed.
  void request_close(const Window& window);

 private:
  struct XDisplayDeleter {
    void operator()(void* display) const;
  };
  std::unique_ptr<vt::test::Xvfb> server_;
  std::string name_;
  std::unique_ptr<void, XDisplayDeleter> display_;
};

struct Point {
  int x = -1, y = -1;
};

// Top-left corner of the first block of `size` by `size` pixels that are all
// `colour`, scanning rows from the top; nothing when there is none.
std::optional<Point> find_solid_block(const std::vector<uint32_t>& pixels, int width, int height, uint32_t colour,
                                      int size);
size_t count_colour(const std::vector<uint32_t>& pixels, uint32_t colour);

// GET `path` from 127.0.0.1:`port`; the status code, or nothing when the
// connection fails. `body` receives the answer's body.
std::optional<int> http_get(int port, const std::string& path, std::string* body = nullptr);
bool port_answers(int port);

// Processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid);
std::string command_line_of(pid_t pid);
bool process_exists(pid_t pid);

// Starts `program` with `args`, this process's environment plus `env`
// ("NAME=value" entries, replacing same-named ones) and, when `stdout_fd` is
// not -1, that descriptor as its standard output; -1 when it cannot start.
pid_t spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, int stdout_fd = -1);

// Waits for `pid` (a child) to end; its wait status, or nothing on time-out.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit);

}  // namespace vt::launcher::testing
