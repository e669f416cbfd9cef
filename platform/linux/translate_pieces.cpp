/*
 * Cuts text greedily into pieces that fit a limit on their percent-encoded length. Each round
 * skips leading whitespace, measures the longest prefix that fits, picks a cut inside it and
 * carries on with the rest. Both public functions charge one or three per byte by the same test,
 * so their sizes agree.
 */
#include "platform/linux/translate_pieces.h"

namespace vt::platform {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t url_encoded_size(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += unreserved(static_cast<unsigned char>(c)) ? 1 : 3;
  return n;
}

std::vector<std::string> split_for_url(std::string_view text, std::size_t max_encoded) {
  std::vector<std::string> pieces;
  // Also keeps the loop moving: at least one byte fits in every round, so the cut is never zero.
  if (max_encoded < 12) max_encoded = 12;  // room for one code point of four bytes
  while (!text.empty()) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    if (text.empty()) break;
    // The longest prefix that fits, and the best cut inside it.
    std::size_t fit = 0;
    std::size_t encoded = 0;
    std::size_t sentence_cut = 0;
    std::size_t space_cut = 0;
    while (fit < text.size()) {
      const std::size_t add = unreserved(static_cast<unsigned char>(text[fit])) ? 1 : 3;
      if (encoded + add > max_encoded) break;
      encoded += add;
      ++fit;
      // The space itself need not fit, as it is dropped: with a limit of 12, "One two. Three"
      // reaches 10 at the full stop and is cut there.
      if (fit < text.size() && is_space(text[fit])) {
        space_cut = fit;
        const char last = text[fit - 1];
        if (last == '.' || last == '!' || last == '?') sentence_cut = fit;
      }
    }
    std::size_t cut = fit;
    if (fit < text.size()) {
      if (sentence_cut > 0) {
        cut = sentence_cut;
      } else if (space_cut > 0) {
        cut = space_cut;
      } else {
        while (cut > 0 && continuation(text[cut])) --cut;
        if (cut == 0) cut = fit;  // not UTF-8: cut where it fits
      }
    }
    std::string_view piece = text.substr(0, cut);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) pieces.emplace_back(piece);
    text.remove_prefix(cut);
  }
  return pieces;
}

}  // namespace vt::platform
