#pragma once
// Text made safe for XML 1.0 content and attributes, as the JUnit report and the register
// description write it.

#include <string>
#include <string_view>

namespace sim::text {

// Markup escaped; control characters and bytes outside ASCII (which may not be valid UTF-8)
// replaced by '?'.
inline std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\n':
      case '\t':
        out.push_back(static_cast<char>(c));
        break;
      default:
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
  }
  return out;
}

}  // namespace sim::text
