// Stand-ins for the server process, one behaviour per build (STANDIN_MODE):
//   serve        runs until SIGINT, then exits 0
//   exit_now     exits 3 at once
//   ignore_int   ignores SIGINT and runs until killed
//   die_after_3s runs 3 seconds, then exits 0
//   log_lines    like serve, and writes a line to standard output every 10 ms;
//                the first write that fails is logged as "write-failed <errno>"
// Each appends to the file named by VT_STANDIN_LOG (when set) one line when it
// starts, "start <pid> <pgid> <cwd> <args...>", and one line "sigint <pid>"
// when it receives SIGINT.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef STANDIN_MODE
#error "STANDIN_MODE must name the behaviour"
#endif

namespace {

volatile sig_atomic_t g_interrupted = 0;

void append_line(const std::string& line) {
  const char* path = std::getenv("VT_STANDIN_LOG");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void on_sigint(int) { g_interrupted = 1; }

}  // namespace

int main(int argc, char** argv) {
  // Signal handling first: the start line tells the test it may signal us.
  const std::string mode = STANDIN_MODE;
  if (mode == "ignore_int") {
    signal(SIGINT, SIG_IGN);
  } else {
    struct sigaction action = {};
    action.sa_handler = on_sigint;
    sigaction(SIGINT, &action, nullptr);
  }

  char cwd[4096] = "?";
  if (!getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "?");
  std::string line = "start " + std::to_string(getpid()) + " " + std::to_string(getpgrp()) + " " + cwd;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  append_line(line);

  if (mode == "exit_now") return 3;
  if (mode == "ignore_int") {
    for (;;) pause();
  }
  const int limit_ms = mode == "die_after_3s" ? 3000 : -1;
  bool write_failed = false;
  for (int waited = 0; limit_ms < 0 || waited < limit_ms; waited += 10) {
    if (mode == "log_lines" && !write_failed) {
      static const char kLine[] = "WebSocket connection accepted\n";
      if (write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0) {
        write_failed = true;
        append_line("write-failed " + std::to_string(errno));
      }
    }
    if (g_interrupted) {
      append_line("sigint " + std::to_string(getpid()));
      return 0;
    }
    usleep(10 * 1000);
  }
  return 0;
}
