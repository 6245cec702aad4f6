#include "tui/grid.hpp"

namespace sim::tui {

std::vector<std::string> split_utf8(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 1;
    if (i + length > text.size()) {
      length = 1;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        length = 1;
        break;
      }
    }
    out.emplace_back(text.substr(i, length));
    i += length;
  }
  return out;
}

Grid::Grid(int width, int height)
    : width_(width),
      height_(height),
      cells_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {}

void Grid::put_cell(int x, int y, std::string text, Style style) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) {
    return;
  }
  Cell& cell = cells_[index(x, y)];
  cell.text = std::move(text);
  cell.style = style;
}

int Grid::put(int x, int y, std::string_view text, Style style) {
  for (std::string& c : split_utf8(text)) {
    put_cell(x++, y, std::move(c), style);
  }
  return x;
}

std::string Grid::row(int y) const {
  std::string out;
  std::size_t kept = 0;
  for (int x = 0; x < width_; ++x) {
    out += at(x, y).text;
    if (at(x, y).text != " ") {
      kept = out.size();
    }
  }
  out.resize(kept);
  return out;
}

std::string Grid::text() const {
  std::string out;
  for (int y = 0; y < height_; ++y) {
    out += row(y);
    out.push_back('\n');
  }
  return out;
}

}  // namespace sim::tui
