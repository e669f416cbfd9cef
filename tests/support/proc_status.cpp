#include "tests/support/proc_status.h"

#include <fstream>
#include <string>

namespace vt::test {

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string name = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

}  // namespace vt::test
