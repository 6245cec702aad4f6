#pragma once
// The display controller's character set (HD44780, ROM code A00) as terminal text: one terminal
// column per display cell.
//
// - 0x00-0x0F: the eight user glyphs (0x08-0x0F mirror 0x00-0x07), drawn as the block element
//   closest to the glyph's lit columns or rows (bar cells), or a shade by how much is lit.
// - 0x20-0x7D: ASCII, except 0x5C, which the module shows as a yen sign; 0x7E and 0x7F arrows.
// - 0x10-0x1F, 0xA0 and 0xFE: blank. 0xA1-0xDF: half-width katakana and symbols (JIS X 0201,
//   which Unicode's half-width forms follow code for code). 0xE0-0xFF: the Greek and math
//   symbols we are sure of; the rest, and 0x80-0x9F, a replacement character as placeholder.
//
// Without UTF-8 the same cells become plain ASCII approximations.

#include <array>
#include <cstdint>
#include <string>

namespace sim::tui {

using Glyph = std::array<std::uint8_t, 8>;  // 8 rows, bits 4..0 = columns left to right
using Glyphs = std::array<Glyph, 8>;

// The text of one user glyph cell.
std::string glyph_text(const Glyph& glyph, bool utf8);
// The text of one display cell holding `code`.
std::string cell_text(std::uint8_t code, const Glyphs& glyphs, bool utf8);

}  // namespace sim::tui
