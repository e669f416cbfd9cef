#pragma once

#include "bench/feed/blocks.h"
#include "bench/feed/phases.h"

#include <map>
#include <string>

namespace vt::bench {

// Everything one run measured, for the printed table.
struct Results {
  std::string picture;
  int paint_hz = 0;
  double paint_rate = 0;  // paints per second achieved in the busy phases
  double scale = 0;
  int quality = 0;
  std::map<std::string, std::string> server_env;
  int turns = 0;
  int windows = 0;
  double window_s = 0;

  std::string load_before;
  double others_cores = 0;  // CPU the rest of the machine used meanwhile
  double steal_cores = 0;

  BlockCosts blocks;  // capture + resize + encode of one frame on one thread: the floor
  PhaseResult one, four, eight, peer, peer_threaded, idle_one, idle_four, sparse;
  PhaseResult pinned;  // 4 viewers, the server held to one CPU
  int pinned_cpu = -1;
  PhaseResult slow;  // one viewer that takes a part a second, busy desktop
  int ffmpeg_q = 0;
  std::string ffmpeg_probes;

  double server_idle_rss = 0;
  double server_idle_anon = 0;
  double rss_after_four = 0;
  double peak_rss = 0;
  int server_exit = 0;
  double stop_s = 0;
  double run_s = 0;
};

void print_report(const Results& r);

}  // namespace vt::bench
