// URI launch through the freedesktop.org MIME application database: the
// scheme "steam" is the type "x-scheme-handler/steam", and a program is
// registered for it when mimeapps.list names an installed desktop entry for
// that type, or an installed entry lists the type itself. The files are read
// here rather than asking `xdg-mime`: that is a shell script of a dozen
// processes (a few hundred milliseconds on the event-loop thread, or a wait
// to manage), and the files are all it reads on a desktop without a
// toolkit of its own. The opener stays `xdg-open`, which reads the same files.

#include "platform/linux/xdg_desktop_entries.h"
#include "platform/process.h"
#include "platform/uri_opener.h"


namespace vt::platform {
namespace {

class XdgUriOpener final : public UriOpener {
 public:
  bool has_handler(std::string_view scheme) override {
    return xdg::find_handler(xdg::Dirs::from_environment(), "x-scheme-handler/" + std::string(scheme)).has_value();
  }
  void open(const std::string& uri) override { spawn_detached("xdg-open", {uri}); }
};

}  // namespace

std::unique_ptr<UriOpener> make_uri_opener() { return std::make_unique<XdgUriOpener>(); }

}  // namespace vt::platform
