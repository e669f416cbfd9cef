#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

namespace vt::bench {

using Clock = std::chrono::steady_clock;

// CPU time (user + system, all threads, living and ended) of a process, in
// seconds, from /proc/<pid>/stat. Resolution: one clock tick (usually 10 ms).
// Negative when the process is gone.
double process_cpu_seconds(pid_t pid);

// Resident set size (VmRSS) and its peak (VmHWM) in MiB; negative when unknown.
double resident_mib(pid_t pid);
// The same in KiB, as the kernel counts it; negative when unknown.
long resident_kib(pid_t pid);
double peak_resident_mib(pid_t pid);
// The anonymous part of the resident set (RssAnon): heap, stacks, frames;
// the rest is mostly pages of shared libraries.
double anonymous_resident_mib(pid_t pid);

// CPU time of the calling process and of the calling thread, in seconds, with
// nanosecond resolution.
double own_process_cpu_seconds();
double own_thread_cpu_seconds();

double seconds_since(Clock::time_point start);

// The load average of the last minute and the number of online CPUs.
std::string machine_summary();

// Time all CPUs of the machine spent busy and stolen by the hypervisor, in
// seconds summed over CPUs, from /proc/stat.
struct MachineCpu {
  double busy_s = 0;
  double steal_s = 0;
};
MachineCpu machine_cpu();

// CPU seconds of this process and of its children that were waited for.
double own_and_reaped_children_cpu_seconds();

}  // namespace vt::bench
