#include "tui/charset.hpp"

namespace sim::tui {
namespace {

constexpr const char* kPlaceholder = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::uint8_t kAllColumns = 0x1F;
constexpr int kRows = 8;
constexpr int kColumns = 5;

// U+2588 full block down to U+258F one eighth, indexed by eighths lit from the left.
constexpr const char* kLeftEighths[] = {" ", "▏", "▎", "▍", "▌", "▋", "▊", "▉", "█"};
// U+2581 lower one eighth to U+2588, indexed by eighths lit from the bottom.
constexpr const char* kLowerEighths[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

// Width (columns lit) as eighths of a cell, rounded.
int eighths(int lit, int of) { return (lit * 8 * 2 + of) / (of * 2); }

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// Codes 0xE0-0xFF of ROM A00; 0 where we are not sure what the module shows.
constexpr char32_t kHigh[32] = {
    U'α', U'ä', U'β', U'ε', U'μ', U'σ', U'ρ', U'g', U'√', 0,    U'j', 0, U'¢', 0,    U'ñ', U'ö',
    U'p', U'q', U'θ', U'∞', U'Ω', U'ü', U'Σ', U'π', 0,    U'y', 0,    0, 0,    U'÷', U' ', U'█',
};

}  // namespace

std::string glyph_text(const Glyph& glyph, bool utf8) {
  int lit_pixels = 0;
  int lit_rows = 0;
  std::uint8_t pattern = 0;
  bool one_pattern = true;  // every lit row shows the same columns
  bool full_rows = true;    // every row is all lit or all dark
  for (std::uint8_t row : glyph) {
    row &= kAllColumns;
    for (int c = 0; c < kColumns; ++c) {
      lit_pixels += row >> c & 1;
    }
    if (row != 0) {
      if (lit_rows > 0 && row != pattern) {
        one_pattern = false;
      }
      pattern = row;
      ++lit_rows;
    }
    full_rows &= row == 0 || row == kAllColumns;
  }
  if (lit_pixels == 0) {
    return " ";
  }
  if (!utf8) {
    return lit_pixels * 2 >= kRows * kColumns ? "#" : "=";
  }
  // Columns lit over (nearly) the whole height: a horizontal bar cell.
  if (one_pattern && lit_rows >= kRows - 1) {
    for (int w = 1; w <= kColumns; ++w) {
      const std::uint8_t from_left =
          static_cast<std::uint8_t>(kAllColumns << (kColumns - w)) & kAllColumns;
      const std::uint8_t from_right = static_cast<std::uint8_t>((1u << w) - 1);
      if (pattern == from_left) {
        return kLeftEighths[eighths(w, kColumns)];
      }
      if (pattern == from_right) {
        return w == kColumns ? "█" : w <= 2 ? "▕" : "▐";
      }
    }
  }
  // Whole rows lit from the bottom or the top: a vertical bar cell.
  if (full_rows) {
    int bottom = 0;
    while (bottom < kRows && (glyph[kRows - 1 - bottom] & kAllColumns) == kAllColumns) {
      ++bottom;
    }
    if (bottom == lit_rows) {
      return kLowerEighths[bottom];
    }
    int top = 0;
    while (top < kRows && (glyph[top] & kAllColumns) == kAllColumns) {
      ++top;
    }
    if (top == lit_rows) {
      return top <= 2 ? "▔" : top <= 5 ? "▀" : "█";
    }
  }
  // Any other picture: a shade by how much of the cell is lit.
  const int share = lit_pixels * 3 / (kRows * kColumns);
  return share == 0 ? "░" : share == 1 ? "▒" : "▓";
}

std::string cell_text(std::uint8_t code, const Glyphs& glyphs, bool utf8) {
  if (code < 0x10) {
    return glyph_text(glyphs[code & 7], utf8);
  }
  if (code < 0x20 || code == 0xA0) {
    return " ";
  }
  if (code < 0x7F && code != 0x5C && code != 0x7E) {
    return std::string(1, static_cast<char>(code));
  }
  if (!utf8) {
    switch (code) {
      case 0x5C:
        return "Y";
      case 0x7E:
        return ">";
      case 0x7F:
        return "<";
      case 0xFE:
        return " ";
      case 0xFF:
        return "#";
      default:
        return "?";
    }
  }
  switch (code) {
    case 0x5C:
      return "¥";
    case 0x7E:
      return "→";
    case 0x7F:
      return "←";
    default:
      break;
  }
  if (code >= 0xA1 && code <= 0xDF) {
    return utf8_of(U'\uFF61' + (code - 0xA1));
  }
  if (code >= 0xE0 && kHigh[code - 0xE0] != 0) {
    return utf8_of(kHigh[code - 0xE0]);
  }
  return kPlaceholder;
}

}  // namespace sim::tui
