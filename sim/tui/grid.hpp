#pragma once
// A frame of terminal text as a grid of cells, each one column wide, each with a style. Frames
// are rendered into a grid without any terminal, so tests read them as strings; the terminal
// draws a grid and only the rows that changed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::tui {

enum class Style : std::uint8_t { kNormal, kTitle, kLcd, kLcdOff, kDim, kKey, kAlert, kInput };

struct Cell {
  std::string text = " ";  // one character (UTF-8)
  Style style = Style::kNormal;
  bool operator==(const Cell&) const = default;
};

// Splits UTF-8 text into characters (code points); a malformed byte stands alone.
std::vector<std::string> split_utf8(std::string_view text);

class Grid {
 public:
  Grid(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }

  // Writes text from (x, y) on, one character per cell, clipped at the right edge. Answers the
  // column just after the text, as if nothing was clipped.
  int put(int x, int y, std::string_view text, Style style = Style::kNormal);
  void put_cell(int x, int y, std::string text, Style style);
  const Cell& at(int x, int y) const { return cells_[index(x, y)]; }

  // Row y as text, trailing blanks removed.
  std::string row(int y) const;
  // All rows, each ended by a newline.
  std::string text() const;
  bool operator==(const Grid&) const = default;

 private:
  // Row-major position of (x, y), computed in std::size_t so large grids do not overflow int.
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }

  int width_;
  int height_;
  std::vector<Cell> cells_;
};

}  // namespace sim::tui
