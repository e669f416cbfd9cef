#pragma once

#include <filesystem>

namespace vt {

// Where the program lies and where its data files are.
struct ProgramPaths {
  std::filesystem::path program_dir;   // working directory of the server process
  std::filesystem::path resource_dir;  // holds assets/ and templates/
  bool packaged = false;               // false when running from the build tree
};

// The path of the running executable (/proc/self/exe).
std::filesystem::path executable_path();

// Decides packaged or build tree for an executable at `exe`:
// - in the build tree (next to the CMake cache of this source tree) both
//   directories are the source tree;
// - installed, the program directory is the executable's and the resource
//   directory is ../share/velmora-tandrix beside it, or the executable's own
//   directory when that does not exist.
ProgramPaths locate_program(const std::filesystem::path& exe, const std::filesystem::path& build_dir,
                            const std::filesystem::path& source_dir);

// locate_program for this executable and this build.
ProgramPaths program_paths();

// A packaged process started without standard output or error gets the null
// device for each missing stream, so that printing never fails.
void reopen_missing_std_streams();

}  // namespace vt
