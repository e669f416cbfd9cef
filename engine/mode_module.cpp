#include "engine/mode_module.h"

#include "engine/paths.h"

#include <dlfcn.h>

#include <cstdio>

#ifndef VT_BUILD_DIR
#define VT_BUILD_DIR ""
#endif
#ifndef VT_MODULE_SUBDIR
#define VT_MODULE_SUBDIR "lib/velmora-tandrix"
#endif

namespace vt {
namespace fs = std::filesystem;

std::vector<fs::path> mode_module_candidates(const fs::path& exe, const std::string& file) {
  const fs::path dir = exe.parent_path();
  std::vector<fs::path> out = {dir / file, dir.parent_path() / VT_MODULE_SUBDIR / file};
  if (*VT_BUILD_DIR != '\0') out.push_back(fs::path(VT_BUILD_DIR) / file);
  return out;
}

int run_mode_module(const std::string& file, const char* symbol, int argc, char** argv) {
  fs::path exe;
  try {
    exe = executable_path();
  } catch (const std::exception&) {
    exe = fs::path(argc > 0 ? argv[0] : "") ;
  }
  std::string errors;
  for (const auto& candidate : mode_module_candidates(exe, file)) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      errors += std::string("\n  ") + dlerror();
      continue;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(dlsym(module, symbol));
    if (entry == nullptr) {
      errors += "\n  " + candidate.string() + ": no entry " + symbol;
      continue;
    }
    // The module stays loaded until the process ends: its threads and
    // handlers may outlive the entry's return.
    return entry(argc, argv);
  }
  std::fprintf(stderr, "Cannot load %s%s\n", file.c_str(), errors.empty() ? " (not found)" : errors.c_str());
  return 1;
}

}  // namespace vt
