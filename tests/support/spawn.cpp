#include "tests/support/spawn.h"

#include <spawn.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vt::test {

pid_t spawn_process(const SpawnOptions& options) {
  if (options.args.empty()) throw std::runtime_error("cannot start a program without a name");
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const auto& k : options.unset_env) env.erase(k);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const ChildFd& f : options.fds) {
    switch (f.kind) {
      case ChildFd::Kind::close:
        posix_spawn_file_actions_addclose(&actions, f.fd);
        break;
      case ChildFd::Kind::dup:
        posix_spawn_file_actions_adddup2(&actions, f.from, f.fd);
        break;
      case ChildFd::Kind::open:
        posix_spawn_file_actions_addopen(&actions, f.fd, f.path.c_str(), f.flags, static_cast<mode_t>(f.mode));
        break;
    }
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.own_process_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const int rc = options.search_path ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                                     : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace vt::test
