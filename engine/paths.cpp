#include "engine/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#ifndef VT_BUILD_DIR
#define VT_BUILD_DIR ""
#endif
#ifndef VT_SOURCE_DIR
#define VT_SOURCE_DIR ""
#endif
#ifndef VT_DATA_SUBDIR
#define VT_DATA_SUBDIR "share/velmora-tandrix"
#endif

namespace vt {
namespace fs = std::filesystem;

fs::path executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot find the running executable");
  return p;
}

ProgramPaths locate_program(const fs::path& exe, const fs::path& build_dir, const fs::path& source_dir) {
  const fs::path exe_dir = exe.parent_path();
  std::error_code ec;
  if (!build_dir.empty() && !source_dir.empty() && fs::equivalent(exe_dir, build_dir, ec)) {
    return {source_dir, source_dir, false};
  }
  const fs::path data = exe_dir.parent_path() / VT_DATA_SUBDIR;
  if (fs::is_directory(data, ec)) return {exe_dir, data, true};
  return {exe_dir, exe_dir, true};
}

ProgramPaths program_paths() { return locate_program(executable_path(), VT_BUILD_DIR, VT_SOURCE_DIR); }

void reopen_missing_std_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
}

}  // namespace vt
