#pragma once
// The display as text for people: a framed 4x20 block, and row texts quoted in script syntax.
//
// In framed blocks every display position is one column: printable ASCII shows as itself, the
// user glyphs (codes 0x00-0x0F: the eight CGRAM glyphs and their mirrors) as '#', and every other
// code outside printable ASCII as '.'. Quoted texts are exact: such codes appear as \xHH.

#include <array>
#include <string>
#include <string_view>

#include "time/scheduler.hpp"

namespace scenario {

inline constexpr char kGlyphPlaceholder = '#';
inline constexpr char kOtherPlaceholder = '.';

// One column per character, as described above.
std::string readable(std::string_view codes);
// The text in double quotes with the script's escapes, so it can be pasted into a script.
std::string quote_text(std::string_view text);
// "t=3.014200 s" over a framed block of the four rows.
std::string framed_screen(const std::array<std::string, 4>& rows, sim::Cycles at);

}  // namespace scenario
