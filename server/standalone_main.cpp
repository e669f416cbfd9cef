#include "server/server_mode.h"

int main() { return vt::server::run_standalone_server(); }
