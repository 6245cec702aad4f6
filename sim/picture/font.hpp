#pragma once
// The display controller's character ROM (HD44780, ROM code A00) as 5x8 dot patterns, written
// row by row from the controller's character table.
//
// - 0x20-0x7D: ASCII, except 0x5C, a yen sign; 0x7E and 0x7F right and left arrows.
// - 0xA1-0xDF: the half-width katakana and Japanese punctuation; 0xE0-0xFF: Greek letters,
//   accented letters and symbols. The letters with descenders there (0xE7 g, 0xEA j, 0xF0 p,
//   0xF1 q, 0xF9 y) are 5x10 glyphs, of which a 5x8 display shows the upper eight rows.
// - 0x10-0x1F, 0x80-0x9F, 0xA0 and 0xFE: blank (the table has no character there).
// - 0x00-0x0F are the user glyphs in CGRAM, not ROM: rom_glyph answers blank for them.
//
// The eighth row is the cursor line: every ROM glyph leaves it dark, except 0xFF (all dots lit).

#include <array>
#include <cstdint>

namespace sim::picture {

inline constexpr int kGlyphRows = 8;
inline constexpr int kGlyphColumns = 5;

using GlyphRows = std::array<std::uint8_t, kGlyphRows>;  // bits 4..0 = columns left to right

// The ROM pattern of a character code.
const GlyphRows& rom_glyph(std::uint8_t code);

}  // namespace sim::picture
