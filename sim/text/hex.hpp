#pragma once
// Hexadecimal digits, as the debugger's packets and the scripts' \xHH escapes write them.

#include <string>

namespace sim::text {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of one hex digit (either case), or -1 for any other character.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

static_assert(hex_digit('0') == 0 && hex_digit('9') == 9 && hex_digit('a') == 10 &&
              hex_digit('F') == 15 && hex_digit('g') == -1 && hex_digit('/') == -1);

// Appends the byte as itself when it is printable ASCII, else as the escape \xHH.
inline void append_escaped(std::string& out, unsigned char c) {
  if (c >= 0x20 && c <= 0x7E) {
    out.push_back(static_cast<char>(c));
  } else {
    out += "\\x";
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0xF]);
  }
}

}  // namespace sim::text
