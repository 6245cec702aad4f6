#pragma once
// Framing of the GDB remote serial protocol: `$payload#cc` with a two-digit hex checksum (sum of
// the payload bytes modulo 256), `}` escapes (the byte XOR 0x20) for `#`, `$`, `}` and `*`,
// run-length encoding on input (`X*n`), `+`/`-` acknowledgements and the 0x03 interrupt byte.
//
// The reader is fed raw bytes from the connection and hands out whole events. It never fails on
// input: noise between packets is skipped, a bad checksum or an over-long packet becomes an
// event the server answers with `-`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim::gdb {

std::uint8_t checksum(std::string_view payload);

// `$` + escaped payload + `#` + checksum, ready to send.
std::string frame(std::string_view payload);
// Escapes the bytes that may not appear raw inside a packet (binary replies, qXfer data).
std::string escape(std::string_view data);
// Undoes `}` escapes; false when the data ends in the middle of an escape.
bool unescape(std::string_view data, std::string& out);

// Hex helpers. Memory and register contents go as two lowercase digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
// Parses an even number of hex digits; false on anything else.
bool from_hex(std::string_view hex, std::string& out);
// Parses an unsigned hexadecimal number of 1 to 16 digits (no prefix); nullopt otherwise.
std::optional<std::uint64_t> parse_hex_number(std::string_view hex);
// A 32-bit register value as 8 hex digits, target byte order (little endian).
std::string reg_hex(std::uint32_t value);
std::optional<std::uint32_t> parse_reg_hex(std::string_view hex);

class PacketReader {
 public:
  static constexpr std::size_t kMaxPayload = 16384;

  struct Event {
    enum class Kind {
      kPacket,       // `payload` holds the packet's data, escapes and run lengths resolved
      kAck,          // `+`
      kNack,         // `-`: the peer wants the last packet again
      kInterrupt,    // 0x03 outside a packet
      kBadChecksum,  // a framed packet whose checksum did not match, or whose escapes were cut
      kOverflow,     // a packet longer than kMaxPayload; its bytes were dropped
    };
    Kind kind;
    std::string payload;
  };

  // Consumes bytes up to and including the first complete event; `used` tells how many were
  // taken. Without a complete event every byte is taken and nothing is returned.
  std::optional<Event> feed(std::string_view bytes, std::size_t& used);

 private:
  enum class State { kIdle, kPayload, kChecksum1, kChecksum2 };
  State state_ = State::kIdle;
  std::string raw_;
  bool overflow_ = false;
  std::uint8_t sum_ = 0;
  char check_hi_ = 0;
};

}  // namespace sim::gdb
