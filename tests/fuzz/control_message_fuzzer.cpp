// One /ws text frame per input, through the dispatcher into recording fakes,
// once without a pad and once with one.
//
// Besides what the sanitizers catch, a finding is: an exception other than
// MalformedMessage (the channel would answer a client's fault with 1011, as
// if the PC had failed), or a log text that is not whole lines of valid
// UTF-8 without control characters, at most one line per message (a client
// value must never start a line of its own or break the log's encoding).

#include "server/control/input_messages.h"
#include "server/control/malformed_message.h"
#include "tests/control/recording_input.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

[[noreturn]] void finding(const char* what, std::string_view log) {
  std::fprintf(stderr, "control message fuzzer: %s\nlog: %.*s\n", what, static_cast<int>(log.size()), log.data());
  std::abort();
}

void check_log(std::string_view log) {
  if (log.empty()) return;
  if (log.back() != '\n') finding("the log does not end with a line break", log);
  if (log.find('\n') != log.size() - 1) finding("one message wrote more than one line", log);
  for (char c : log.substr(0, log.size() - 1)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) finding("a control character in a log line", log);
  }
  if (!valid_utf8(log)) finding("the log is not valid UTF-8", log);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The channel closes with 1007 before dispatch when the frame is no JSON.
  const auto message = nlohmann::json::parse(data, data + size, nullptr, false);
  if (message.is_discarded()) return 0;
  for (const bool with_pad : {false, true}) {
    vt::test::RecordingServer server(with_pad);
    std::ostringstream log;
    try {
      vt::server::process_input(server.targets(), message, log);
    } catch (const vt::server::MalformedMessage&) {
      // Ends the connection with 1007, as it should for a malformed message.
    }
    check_log(log.str());
  }
  return 0;
}
