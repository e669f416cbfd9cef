#include "platform/linux/cursor_shape.h"

#include <utility>

namespace vt::platform {

std::string cursor_shape(std::string_view name) {
  // Theme names (X cursor font names, their CSS equivalents) and the hashes
  // that Qt and older GTK ask for.
  static constexpr std::pair<std::string_view, std::string_view> SHAPES[] = {
      {"xterm", "text"}, {"text", "text"}, {"ibeam", "text"}, {"vertical-text", "text"},
      {"hand", "hand"}, {"hand1", "hand"}, {"hand2", "hand"}, {"pointer", "hand"}, {"pointing_hand", "hand"},
      {"e29285e634086352946a0e7090d73106", "hand"}, {"9d800788f1b08800ae810202380a0822", "hand"},
      {"watch", "wait"}, {"wait", "wait"},
      {"left_ptr_watch", "progress"}, {"progress", "progress"}, {"half-busy", "progress"},
      {"08e8e1c95fe2fc01f976f1e063a24ccd", "progress"}, {"3ecb610c1bf2410f44200f48c40d3599", "progress"},
      {"crosshair", "crosshair"}, {"cross", "crosshair"}, {"tcross", "crosshair"}, {"cross_reverse", "crosshair"},
      {"diamond_cross", "crosshair"},
      {"fleur", "move"}, {"move", "move"}, {"all-scroll", "move"}, {"size_all", "move"},
      {"not-allowed", "not-allowed"}, {"crossed_circle", "not-allowed"}, {"forbidden", "not-allowed"},
      {"no-drop", "not-allowed"}, {"circle", "not-allowed"}, {"03b6e0fcb3499374a867c041f52298f0", "not-allowed"},
      {"question_arrow", "help"}, {"help", "help"}, {"whats_this", "help"}, {"left_ptr_help", "help"},
      {"d9ce0ab605698f320427677b458ad60b", "help"}, {"5c6cd98b3f3ebcb1f9c7f1c204630408", "help"},
      {"sb_v_double_arrow", "ns-resize"}, {"ns-resize", "ns-resize"}, {"size_ver", "ns-resize"},
      {"v_double_arrow", "ns-resize"}, {"row-resize", "ns-resize"}, {"n-resize", "ns-resize"},
      {"s-resize", "ns-resize"}, {"top_side", "ns-resize"}, {"bottom_side", "ns-resize"},
      {"00008160000006810000408080010102", "ns-resize"},
      {"sb_h_double_arrow", "ew-resize"}, {"ew-resize", "ew-resize"}, {"size_hor", "ew-resize"},
      {"h_double_arrow", "ew-resize"}, {"col-resize", "ew-resize"}, {"e-resize", "ew-resize"},
      {"w-resize", "ew-resize"}, {"left_side", "ew-resize"}, {"right_side", "ew-resize"},
      {"028006030e0e7ebffc7f7070c0600140", "ew-resize"},
      {"nwse-resize", "nwse-resize"}, {"size_fdiag", "nwse-resize"}, {"bd_double_arrow", "nwse-resize"},
      {"nw-resize", "nwse-resize"}, {"se-resize", "nwse-resize"}, {"top_left_corner", "nwse-resize"},
      {"bottom_right_corner", "nwse-resize"},
      {"nesw-resize", "nesw-resize"}, {"size_bdiag", "nesw-resize"}, {"fd_double_arrow", "nesw-resize"},
      {"ne-resize", "nesw-resize"}, {"sw-resize", "nesw-resize"}, {"top_right_corner", "nesw-resize"},
      {"bottom_left_corner", "nesw-resize"},
      {"grab", "grab"}, {"openhand", "grab"}, {"grabbing", "grab"}, {"closedhand", "grab"},
      {"dnd-move", "grab"},
  };
  for (const auto& [from, to] : SHAPES) {
    if (from == name) return std::string(to);
  }
  return "arrow";
}

}  // namespace vt::platform
