#pragma once
// How a character is framed on an asynchronous serial line: a start bit (low), 5 to 8 data bits
// LSB first, an optional parity bit, then 1 or 2 stop bits (high). Written the usual short way,
// data bits, parity letter, stop bits: "8N1", "7E2" (N none, E even, O odd, M mark: always 1,
// S space: always 0).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct SerialFraming {
  enum class Parity : char { kNone = 'N', kEven = 'E', kOdd = 'O', kMark = 'M', kSpace = 'S' };
  static constexpr int kMinDataBits = 5;
  static constexpr int kMaxDataBits = 8;

  int data_bits = 8;
  Parity parity = Parity::kNone;
  int stop_bits = 1;

  bool operator==(const SerialFraming&) const = default;

  bool valid() const {
    const char p = static_cast<char>(parity);
    return data_bits >= kMinDataBits && data_bits <= kMaxDataBits &&
           (stop_bits == 1 || stop_bits == 2) &&
           (p == 'N' || p == 'E' || p == 'O' || p == 'M' || p == 'S');
  }
  bool has_parity() const { return parity != Parity::kNone; }
  // Bit times of one frame, start and stop bits included.
  int bits() const { return 1 + data_bits + (has_parity() ? 1 : 0) + stop_bits; }
  // The parity bit sent after the low data_bits bits of `byte`.
  bool parity_bit(std::uint8_t byte) const {
    int ones = 0;
    for (int i = 0; i < data_bits; ++i) {
      ones += (byte >> i) & 1;
    }
    switch (parity) {
      case Parity::kEven:
        return ones % 2 == 1;  // makes the count of ones even
      case Parity::kOdd:
        return ones % 2 == 0;
      case Parity::kMark:
        return true;
      case Parity::kNone:
      case Parity::kSpace:
        break;
    }
    return false;
  }

  std::string name() const {
    return std::string{static_cast<char>('0' + data_bits), static_cast<char>(parity),
                       static_cast<char>('0' + stop_bits)};
  }
  // The short form read back (the parity letter in either case); nullopt for anything else.
  static std::optional<SerialFraming> parse(std::string_view text) {
    if (text.size() != 3) {
      return std::nullopt;
    }
    char p = text[1];
    if (p >= 'a' && p <= 'z') {
      p = static_cast<char>(p - 'a' + 'A');
    }
    const SerialFraming f{text[0] - '0', static_cast<Parity>(p), text[2] - '0'};
    if (!f.valid()) {
      return std::nullopt;
    }
    return f;
  }
};

}  // namespace sim
