#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vt {

// Where the module of one run mode may lie for an executable at `exe`, in the
// order to try: beside it (the build tree), in the installed module folder,
// and in this build's own output folder (an executable copied elsewhere).
std::vector<std::filesystem::path> mode_module_candidates(const std::filesystem::path& exe, const std::string& file);

// Opens the first loadable candidate and runs its entry `symbol` with the
// command line. Returns the entry's exit code, or 1 after printing why on
// standard error when no module can be opened.
int run_mode_module(const std::string& file, const char* symbol, int argc, char** argv);

}  // namespace vt
