#pragma once

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace vt::test {

// A desktop database of a test's own for the processes it starts: the XDG
// data and config folders point into a fresh folder, so that only the
// programs registered here open URIs (none at first).
class DesktopHandlers {
 public:
  DesktopHandlers() {
    for (const char* sub : {"data/applications", "config", "system-data", "system-config"}) {
      std::filesystem::create_directories(dir_.path() / sub);
    }
  }

  // Registers `exec` (a desktop entry's Exec line, "%u" for the URI) as the
  // default program for URIs of `scheme`, as a launcher's installer does.
  void add(const std::string& scheme, const std::string& exec) {
    const std::string id = "vt-test-" + scheme + ".desktop";
    {
      std::ofstream entry(dir_.path() / "data/applications" / id);
      entry << "[Desktop Entry]\nType=Application\nName=" << scheme << " test handler\nExec=" << exec
            << "\nNoDisplay=true\nMimeType=x-scheme-handler/" << scheme << ";\n";
    }
    defaults_ += "x-scheme-handler/" + scheme + "=" + id + "\n";
    std::ofstream list(dir_.path() / "config/mimeapps.list");
    list << "[Default Applications]\n" << defaults_;
  }

  void apply(ChildOptions& options) const {
    options.env["XDG_DATA_HOME"] = (dir_.path() / "data").string();
    options.env["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    options.env["XDG_DATA_DIRS"] = (dir_.path() / "system-data").string();
    options.env["XDG_CONFIG_DIRS"] = (dir_.path() / "system-config").string();
    options.unset_env.push_back("XDG_CURRENT_DESKTOP");
  }

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{"vt-desktop"};
  std::string defaults_;
};

}  // namespace vt::test
