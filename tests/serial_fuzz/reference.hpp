#pragma once
// The serial line receiver as the firmware is described to behave, for checking the real image:
// characters are taken one at a time; CR (13) or LF (10) ends a line of at least one character
// and is not stored; a character taken while 40 are stored ends the line and is lost; every other
// value is stored, 0 included. A character the receiver flags (framing error, or the first one
// taken after an overflow) is taken as 0. The display after a completed line is cleared and
// shows the line's characters before its first 0 from row 0, column 0, running on from the end
// of row 0 into row 2. While a line waits for the line step, arriving characters are held, at
// most 8; of more, the later ones are lost and the first one taken becomes 0.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trivane::serial_fuzz {

using Screen = std::array<std::string, 4>;

class ReferenceReceiver {
 public:
  static constexpr int kLineMax = 40;

  // Takes one character (0 to 255); answers the line it completed, if any.
  std::optional<std::vector<std::uint8_t>> take(std::uint8_t c) {
    if (c == 13 || c == 10 || count_ > kLineMax - 1) {
      if (count_ == 0) {
        return std::nullopt;
      }
      std::vector<std::uint8_t> line(line_.begin(), line_.begin() + count_);
      count_ = 0;
      return line;
    }
    line_[static_cast<std::size_t>(count_++)] = c;
    return std::nullopt;
  }
  // Characters that all arrived while a line waited: held, then taken in order once it is shown.
  // Answers the lines they completed.
  std::vector<std::vector<std::uint8_t>> take_held(std::vector<std::uint8_t> arrived) {
    constexpr std::size_t kFifo = 8;
    if (arrived.size() > kFifo) {
      arrived.resize(kFifo);
      arrived[0] = 0;  // the overflow voids the first character taken
    }
    std::vector<std::vector<std::uint8_t>> lines;
    for (const std::uint8_t c : arrived) {
      if (std::optional<std::vector<std::uint8_t>> line = take(c)) {
        lines.push_back(std::move(*line));
      }
    }
    return lines;
  }
  int count() const { return count_; }
  void reset() { count_ = 0; }

 private:
  std::array<std::uint8_t, kLineMax> line_{};
  int count_ = 0;
};

// The screen right after a completed line.
inline Screen screen_after_line(const std::vector<std::uint8_t>& line) {
  std::string shown;
  for (const std::uint8_t c : line) {
    if (c == 0) {
      break;
    }
    shown.push_back(static_cast<char>(c));
  }
  shown.resize(40, ' ');
  const std::string blank(20, ' ');
  return {shown.substr(0, 20), blank, shown.substr(20, 20), blank};
}

}  // namespace trivane::serial_fuzz
