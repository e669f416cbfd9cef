#pragma once

#include <string>

namespace vt::server {

// Process-wide settings of the server process, made once at the start of
// server mode before anything else runs.
//
// A closed standard output (a pipe whose reader has gone, as in
// `velmora-tandrix-server | head`) must not end the process: SIGPIPE is
// ignored, and a failed write is an error of that write only.
void ignore_broken_pipes();

// Raises the soft limit of open descriptors to the hard limit: every viewer
// and control connection holds one, and desktops often start programs with
// a soft limit of 1024. Returns a line for the log when the limit could not
// be raised, else the empty text.
std::string raise_open_file_limit();

// Keeps the process's memory in small pages. The H.264 encoder asks for
// transparent huge pages for each of its picture buffers, rounded up to 2 MiB
// each: with one encoder per viewer that is a few MiB per viewer resident for
// nothing, and a huge page is only given back whole.
void keep_pages_small();

}  // namespace vt::server
