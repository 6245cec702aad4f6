#include "gdb/packet.hpp"

#include "text/hex.hpp"

namespace sim::gdb {
namespace {

using text::kHexDigits;
constexpr char kEscape = '}';
constexpr std::uint8_t kEscapeXor = 0x20;
// A run-length count is sent as a printable character: repeats = character - 29.
constexpr int kRunLengthBias = 29;

bool needs_escape(char c) { return c == '#' || c == '$' || c == kEscape || c == '*'; }

// Resolves escapes and run lengths of a received packet body.
bool decode(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == kEscape) {
      if (i + 1 >= raw.size()) {
        return false;
      }
      out.push_back(static_cast<char>(raw[++i] ^ kEscapeXor));
    } else if (c == '*') {
      if (out.empty() || i + 1 >= raw.size()) {
        return false;
      }
      const int repeats = static_cast<unsigned char>(raw[++i]) - kRunLengthBias;
      if (repeats < 0) {
        return false;
      }
      out.append(static_cast<std::size_t>(repeats), out.back());
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::uint8_t checksum(std::string_view payload) {
  std::uint8_t sum = 0;
  for (char c : payload) {
    sum = static_cast<std::uint8_t>(sum + static_cast<unsigned char>(c));
  }
  return sum;
}

std::string escape(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    if (needs_escape(c)) {
      out.push_back(kEscape);
      out.push_back(static_cast<char>(c ^ kEscapeXor));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool unescape(std::string_view data, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == kEscape) {
      if (i + 1 >= data.size()) {
        return false;
      }
      out.push_back(static_cast<char>(data[++i] ^ kEscapeXor));
    } else {
      out.push_back(data[i]);
    }
  }
  return true;
}

std::string frame(std::string_view payload) {
  const std::string body = escape(payload);
  const std::uint8_t sum = checksum(body);
  std::string out;
  out.reserve(body.size() + 4);
  out.push_back('$');
  out += body;
  out.push_back('#');
  out.push_back(kHexDigits[sum >> 4]);
  out.push_back(kHexDigits[sum & 0xF]);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool from_hex(std::string_view hex, std::string& out) {
  out.clear();
  if (hex.size() % 2 != 0) {
    return false;
  }
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = text::hex_digit(hex[i]);
    const int lo = text::hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

std::optional<std::uint64_t> parse_hex_number(std::string_view hex) {
  if (hex.empty() || hex.size() > 16) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : hex) {
    const int digit = text::hex_digit(c);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string reg_hex(std::uint32_t value) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return to_hex(std::span(bytes));
}

std::optional<std::uint32_t> parse_reg_hex(std::string_view hex) {
  std::string bytes;
  if (hex.size() != 8 || !from_hex(hex, bytes)) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  return value;
}

std::optional<PacketReader::Event> PacketReader::feed(std::string_view bytes, std::size_t& used) {
  for (used = 0; used < bytes.size();) {
    const char c = bytes[used++];
    switch (state_) {
      case State::kIdle:
        if (c == '$') {
          state_ = State::kPayload;
          raw_.clear();
          overflow_ = false;
          sum_ = 0;
        } else if (c == '+') {
          return Event{Event::Kind::kAck, {}};
        } else if (c == '-') {
          return Event{Event::Kind::kNack, {}};
        } else if (c == '\x03') {
          return Event{Event::Kind::kInterrupt, {}};
        }
        // Anything else between packets is line noise and is skipped.
        break;
      case State::kPayload:
        if (c == '#') {
          state_ = State::kChecksum1;
        } else if (c == '$') {
          // A new packet start inside a packet: the peer gave up on the old one.
          raw_.clear();
          overflow_ = false;
          sum_ = 0;
        } else {
          sum_ = static_cast<std::uint8_t>(sum_ + static_cast<unsigned char>(c));
          if (raw_.size() < kMaxPayload) {
            raw_.push_back(c);
          } else {
            overflow_ = true;
          }
        }
        break;
      case State::kChecksum1:
        check_hi_ = c;
        state_ = State::kChecksum2;
        break;
      case State::kChecksum2: {
        state_ = State::kIdle;
        const int hi = text::hex_digit(check_hi_);
        const int lo = text::hex_digit(c);
        if (overflow_) {
          raw_.clear();
          return Event{Event::Kind::kOverflow, {}};
        }
        Event event{Event::Kind::kPacket, {}};
        if (hi < 0 || lo < 0 || (hi << 4 | lo) != sum_ || !decode(raw_, event.payload)) {
          return Event{Event::Kind::kBadChecksum, {}};
        }
        return event;
      }
    }
  }
  return std::nullopt;
}

}  // namespace sim::gdb
