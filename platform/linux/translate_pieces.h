#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vt::platform {

// Bytes that `text` takes in a URL query after percent-encoding (every byte
// but A-Z a-z 0-9 - . _ ~ takes three).
std::size_t url_encoded_size(std::string_view text);

// Splits UTF-8 `text` into pieces of at most `max_encoded` URL-encoded
// bytes each, preferring to cut after a sentence end (. ! ? followed by
// a space), then at a space, and only then between two code points. The
// whitespace at a cut is dropped; the pieces joined with one space give
// the text back up to that whitespace. A text that fits gives one piece.
std::vector<std::string> split_for_url(std::string_view text, std::size_t max_encoded);

}  // namespace vt::platform
