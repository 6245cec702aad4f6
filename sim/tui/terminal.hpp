#pragma once
// The terminal behind the view, through ncurses: draws grids (only the rows that changed),
// reads keys without blocking, and gives the terminal back as it was on destruction.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tui/grid.hpp"
#include "tui/keys.hpp"

namespace sim::tui {

class Terminal {
 public:
  // Takes over standard input and output. Throws std::runtime_error when they are no terminal
  // ncurses can drive.
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int width() const;
  int height() const;
  // Whether the terminal's character set is UTF-8 (else the view uses plain ASCII).
  bool utf8() const { return utf8_; }

  // Draws the grid; `cursor` is where the text cursor shows, if anywhere.
  void draw(const Grid& grid, std::optional<std::pair<int, int>> cursor);
  // Forgets what the screen shows, so the next draw paints everything.
  void invalidate();
  // Keys typed since the last call.
  std::vector<Key> keys();
  // The terminal has gone away (hung up): the destructor leaves it alone, since nothing written
  // to it arrives and its modes no longer matter.
  void abandon() { abandoned_ = true; }

 private:
  bool utf8_ = false;
  bool abandoned_ = false;
  std::optional<Grid> shown_;
};

}  // namespace sim::tui
