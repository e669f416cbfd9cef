#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vt::test {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A box of text drawn on the root window of an X display by this process,
// an ordinary X client, with a real font through Xft and fontconfig.
struct TextBox {
  int x = 0, y = 0, width = 0, height = 0;
  Rgb background{255, 255, 255};
  Rgb foreground{0, 0, 0};
  std::string family = "DejaVu Sans";
  int pixel_size = 14;
  std::vector<std::string> lines;  // UTF-8, one below the other
};

class ScreenText {
 public:
  explicit ScreenText(const std::string& display);
  ScreenText(const ScreenText&) = delete;
  ScreenText& operator=(const ScreenText&) = delete;
  ~ScreenText();

  std::pair<int, int> screen_size() const;
  // Fills the box with its background and draws its lines, 1.5 line
  // heights apart, starting half a line from the top and 8 px from the left.
  // Throws std::runtime_error when the font cannot be opened.
  void draw(const TextBox& box);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::test
