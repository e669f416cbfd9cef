#include "bench/support/proc_stats.h"

#include "tests/support/proc_status.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace vt::bench {
namespace {

double status_field_mib(pid_t pid, const std::string& name) {
  const long kib = test::status_kib(pid, name);
  return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

double clock_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return -1;
  // The command name in parentheses may hold spaces; fields count from after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double resident_mib(pid_t pid) { return status_field_mib(pid, "VmRSS"); }
// The kernel's KiB divided by 1024 is exact in a double, so this gives them back unchanged.
long resident_kib(pid_t pid) { return test::resident_kib(pid); }
double peak_resident_mib(pid_t pid) { return status_field_mib(pid, "VmHWM"); }
double anonymous_resident_mib(pid_t pid) { return status_field_mib(pid, "RssAnon"); }

double own_process_cpu_seconds() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }
double own_thread_cpu_seconds() { return clock_seconds(CLOCK_THREAD_CPUTIME_ID); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string machine_summary() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  std::ostringstream out;
  out << std::thread::hardware_concurrency() << " CPUs, load average " << load;
  return out.str();
}

MachineCpu machine_cpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(user + nice + system + irq + softirq) / tick, static_cast<double>(steal) / tick};
}

double own_and_reaped_children_cpu_seconds() {
  auto seconds = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  };
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  return own_process_cpu_seconds() + seconds(children);
}

}  // namespace vt::bench
