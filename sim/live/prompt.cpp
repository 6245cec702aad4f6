#include "live/prompt.hpp"

#include <cstdio>

namespace sim::live {
namespace {

constexpr std::uint8_t kCr = '\r';
constexpr std::uint32_t kLastCode = 0x10FFFF;

bool surrogate(std::uint32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

std::string utf8_of(std::uint32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

}  // namespace

std::string character_name(std::uint32_t code, bool utf8) {
  if (code < 0x20) {
    return "Ctrl-" + std::string(1, static_cast<char>('@' + code));
  }
  if (code == 0x7F) {
    return "DEL";
  }
  if (utf8 && code >= 0xA0 && code <= kLastCode && !surrogate(code)) {
    return utf8_of(code);
  }
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
  return text;
}

std::string Prompt::type(char ch, std::size_t room) {
  if (line_.size() >= room) {
    return "not typed: '" + std::string(1, ch) + "' (the line is full at " +
           std::to_string(line_.size()) + " characters)";
  }
  line_.push_back(ch);
  return "";
}

std::string Prompt::reject(std::uint32_t code, bool utf8) {
  const std::string name = character_name(code, utf8);
  dropped_ += (dropped_.empty() ? "" : " ") + name;
  return "not typed: " + name + " (the line sends printable ASCII; other bytes: --serial pty)";
}

void Prompt::erase() {
  if (!line_.empty()) {
    line_.pop_back();
  }
}

Prompt::Sent Prompt::take() {
  Sent sent{std::vector<std::uint8_t>(line_.begin(), line_.end()), dropped_};
  sent.bytes.push_back(kCr);
  line_.clear();
  dropped_.clear();
  return sent;
}

}  // namespace sim::live
