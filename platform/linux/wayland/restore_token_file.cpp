#include "platform/linux/wayland/restore_token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace vt::platform::wayland {
namespace {

// Portals hand out UUIDs; anything much longer was not written by us.
constexpr std::size_t TOKEN_MAX = 512;

bool plausible(const std::string& token) {
  return !token.empty() && token.size() <= TOKEN_MAX &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

std::string RestoreTokenFile::load() const {
  if (path_.empty()) return {};
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char buf[TOKEN_MAX + 2];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return {};
  std::string token(buf, static_cast<std::size_t>(n));
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return plausible(token) ? token : std::string();
}

bool RestoreTokenFile::save(const std::string& token) const {
  if (path_.empty() || !plausible(token)) return false;
  // Written beside and renamed over, so that a crash leaves the old token or
  // the new one, never half of one; created 0600 whatever the umask.
  const std::filesystem::path temp = path_.string() + ".new";
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::string text = token + "\n";
  const bool written = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = close(fd) == 0;
  if (!written || !closed || std::rename(temp.c_str(), path_.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

void RestoreTokenFile::drop() const {
  if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace vt::platform::wayland
