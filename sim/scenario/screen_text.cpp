#include "scenario/screen_text.hpp"

#include <cstdio>

#include "scenario/script.hpp"
#include "text/hex.hpp"

namespace scenario {

std::string readable(std::string_view codes) {
  std::string out;
  out.reserve(codes.size());
  for (const char ch : codes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E) {
      out.push_back(static_cast<char>(c));
    } else if (c <= 0x0F) {
      out.push_back(kGlyphPlaceholder);
    } else {
      out.push_back(kOtherPlaceholder);
    }
  }
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        sim::text::append_escaped(out, c);
    }
  }
  out += "\"";
  return out;
}

std::string framed_screen(const std::array<std::string, 4>& rows, sim::Cycles at) {
  const std::string edge = "+" + std::string(kColumns, '-') + "+\n";
  std::string out = "t=" + format_time(at) + "\n" + edge;
  for (const std::string& r : rows) {
    out += "|" + readable(pad_row(r).substr(0, kColumns)) + "|\n";
  }
  out += edge;
  return out;
}

}  // namespace scenario
