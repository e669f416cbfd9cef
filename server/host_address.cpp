#include "server/host_address.h"

#include "engine/host_address.h"

namespace vt::server {

void declare_dpi_awareness() {}

std::string get_ip() {
  declare_dpi_awareness();
  return discover_host_address(/*socket_failure_throws=*/true);
}

}  // namespace vt::server
