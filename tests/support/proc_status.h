#pragma once

#include <string_view>
#include <sys/types.h>

namespace vt::test {

// A field of /proc/<pid>/status counted in kB ("VmRSS", "VmHWM", "RssAnon"),
// in KiB as the kernel writes it; negative when the process or the field is
// not there.
long status_kib(pid_t pid, std::string_view field);

// The resident set size (VmRSS) in KiB; negative when unknown.
long resident_kib(pid_t pid);

}  // namespace vt::test
