// The GDB packet layer on raw bytes from the connection. The reader never fails on input; each
// event it hands out consumed at least one byte and no more than it was given, whatever the
// bytes are cut into; a packet framed by frame() reads back as the same payload; the hex and
// escape helpers agree with their inverses.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gdb/packet.hpp"

namespace {

using sim::gdb::PacketReader;

void check(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

// Feeds `bytes` in pieces of the sizes `cuts` gives (cycled), collecting the events.
std::vector<PacketReader::Event> read_all(std::string_view bytes, std::string_view cuts) {
  PacketReader reader;
  std::vector<PacketReader::Event> events;
  std::size_t cut = 0;
  while (!bytes.empty()) {
    std::size_t piece = bytes.size();
    if (!cuts.empty()) {
      piece =
          std::min<std::size_t>(piece, 1 + static_cast<std::uint8_t>(cuts[cut++ % cuts.size()]));
    }
    std::string_view chunk = bytes.substr(0, piece);
    while (!chunk.empty()) {
      std::size_t used = 0;
      std::optional<PacketReader::Event> e = reader.feed(chunk, used);
      check(used <= chunk.size());
      if (!e) {
        check(used == chunk.size());
        break;
      }
      check(used >= 1);
      check(e->kind != PacketReader::Event::Kind::kPacket ||
            e->payload.size() <= PacketReader::kMaxPayload);
      events.push_back(std::move(*e));
      chunk.remove_prefix(used);
    }
    bytes.remove_prefix(piece);
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte says how to cut the rest: 0 whole, else by the following bytes.
  const std::size_t cut_len = size == 0 ? 0 : std::min<std::size_t>(data[0], size - 1);
  const std::string_view cuts = input.substr(size == 0 ? 0 : 1, cut_len);
  const std::string_view stream = input.substr(size == 0 ? 0 : 1);

  const std::vector<PacketReader::Event> whole = read_all(stream, {});
  const std::vector<PacketReader::Event> pieces = read_all(stream, cuts);
  // Cutting the stream differently changes nothing of what it means.
  check(whole.size() == pieces.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    check(whole[i].kind == pieces[i].kind && whole[i].payload == pieces[i].payload);
  }

  // A payload framed for sending reads back unchanged.
  if (sim::gdb::escape(stream).size() <= PacketReader::kMaxPayload) {
    const std::vector<PacketReader::Event> back = read_all(sim::gdb::frame(stream), {});
    check(back.size() == 1 && back[0].kind == PacketReader::Event::Kind::kPacket &&
          back[0].payload == stream);
    std::string unescaped;
    check(sim::gdb::unescape(sim::gdb::escape(stream), unescaped) && unescaped == stream);
  }

  // Hex: what parses prints back as the same digits in lower case.
  std::string bytes;
  if (sim::gdb::from_hex(stream, bytes)) {
    std::string lower(stream);
    for (char& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    check(sim::gdb::to_hex(std::string_view(bytes)) == lower);
  }
  if (const std::optional<std::uint64_t> n = sim::gdb::parse_hex_number(stream)) {
    check(stream.size() >= 1 && stream.size() <= 16);
  }
  if (const std::optional<std::uint32_t> r = sim::gdb::parse_reg_hex(stream)) {
    check(sim::gdb::parse_reg_hex(sim::gdb::reg_hex(*r)) == r);
  }
  std::string out;
  (void)sim::gdb::unescape(stream, out);
  return 0;
}
