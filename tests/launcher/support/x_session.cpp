#include "x_session.h"

#include "tests/support/netns.h"
#include "tests/support/spawn.h"
#include "tests/support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vt::launcher::testing {

bool enter_private_network() { return vt::test::enter_private_network(); }

void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void PrivateDisplay::XDisplayDeleter::operator()(void* display) const {
  XCloseDisplay(static_cast<Display*>(display));
}

PrivateDisplay::PrivateDisplay(int width, int height) {
  try {
    server_ = std::make_unique<vt::test::Xvfb>(width, height);
  } catch (const std::exception&) {
    return;  // ok() stays false
  }
  name_ = server_->display();
  display_.reset(XOpenDisplay(name_.c_str()));
}

PrivateDisplay::~PrivateDisplay() {
  display_.reset();
  server_.reset();
}

std::optional<PrivateDisplay::Window> PrivateDisplay::find_window(const std::string& title) {
  auto* display = static_cast<Display*>(display_.get());
  if (!display) return std::nullopt;
  ::Window root_window = DefaultRootWindow(display);
  ::Window parent, root_return;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root_window, &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) {
        int x = 0, y = 0;
        ::Window child;
        XTranslateCoordinates(display, children[i], root_window, 0, 0, &x, &y, &child);
        found = Window{children[i], x, y, attrs.width, attrs.height};
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

std::vector<uint32_t> PrivateDisplay::capture(const Window& window) {
  auto* display = static_cast<Display*>(display_.get());
  std::vector<uint32_t> pixels;
  XImage* image = XGetImage(display, DefaultRootWindow(display), window.x, window.y,
                            static_cast<unsigned>(window.width), static_cast<unsigned>(window.height), AllPlanes,
                            ZPixmap);
  if (!image) return pixels;
  pixels.reserve(static_cast<size_t>(window.width) * window.height);
  for (int y = 0; y < window.height; ++y) {
    for (int x = 0; x < window.width; ++x) pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xffffff);
  }
  XDestroyImage(image);
  return pixels;
}

void PrivateDisplay::click(int x, int y) {
  auto* display = static_cast<Display*>(display_.get());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

void PrivateDisplay::move_pointer(int x, int y) {
  auto* display = static_cast<Display*>(display_.get());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
}

void PrivateDisplay::request_close(const Window& window) {
  auto* display = static_cast<Display*>(display_.get());
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window.id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window.id, False, NoEventMask, &event);
  XSync(display, False);
}

std::optional<Point> find_solid_block(const std::vector<uint32_t>& pixels, int width, int height, uint32_t colour,
                                      int size) {
  for (int y = 0; y + size <= height; ++y) {
    for (int x = 0; x + size <= width; ++x) {
      bool solid = true;
      for (int dy = 0; dy < size && solid; ++dy) {
        for (int dx = 0; dx < size && solid; ++dx) {
          solid = pixels[static_cast<size_t>(y + dy) * width + x + dx] == colour;
        }
      }
      if (solid) return Point{x, y};
    }
  }
  return std::nullopt;
}

size_t count_colour(const std::vector<uint32_t>& pixels, uint32_t colour) {
  size_t n = 0;
  for (uint32_t p : pixels) n += p == colour;
  return n;
}

std::optional<int> http_get(int port, const std::string& path, std::string* body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval timeout = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  int status = 0;
  if (std::sscanf(answer.c_str(), "HTTP/1.%*d %d", &status) != 1) return std::nullopt;
  if (body) {
    const auto split = answer.find("\r\n\r\n");
    *body = split == std::string::npos ? std::string() : answer.substr(split + 4);
  }
  return status;
}

bool port_answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // Fields after the parenthesised command: state, then the parent's id.
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) children.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return children;
}

std::string command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

pid_t spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, int stdout_fd) {
  vt::test::SpawnOptions spawn{.args = {program.string()}, .search_path = false};
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  for (const auto& entry : env) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) spawn.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  if (stdout_fd >= 0) spawn.fds.push_back(vt::test::ChildFd::copy_of(stdout_fd, STDOUT_FILENO));
  try {
    return vt::test::spawn_process(spawn);
  } catch (const std::runtime_error&) {
    return -1;
  }
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r == -1 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vt::launcher::testing
