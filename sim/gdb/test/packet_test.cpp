#include "gdb/packet.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sim::gdb {
namespace {

using Kind = PacketReader::Event::Kind;

// A packet framed exactly as given: no escaping, the checksum computed over `raw`.
std::string raw_frame(const std::string& raw) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", checksum(raw));
  return "$" + raw + "#" + hex;
}

// Feeds a whole byte string and collects every event.
std::vector<PacketReader::Event> read_all(PacketReader& reader, std::string_view bytes) {
  std::vector<PacketReader::Event> events;
  while (!bytes.empty()) {
    std::size_t used = 0;
    auto event = reader.feed(bytes, used);
    bytes.remove_prefix(used);
    if (event) {
      events.push_back(*event);
    }
  }
  return events;
}

TEST(GdbPacket, FramesPayloadsWithTheirChecksum) {
  EXPECT_EQ(frame("OK"), "$OK#9a");
  EXPECT_EQ(frame(""), "$#00");
  EXPECT_EQ(frame("qSupported"), "$qSupported#37");
}

TEST(GdbPacket, EscapesTheFourReservedBytesAndChecksumsTheEscapedForm) {
  EXPECT_EQ(escape("a#b$c}d*e"),
            "a}\x03"
            "b}\x04"
            "c}]d}\x0a"
            "e");
  // The checksum covers the bytes on the wire, escapes included.
  const std::string framed = frame("#");
  EXPECT_EQ(framed, "$}\x03#80");
  std::string back;
  ASSERT_TRUE(unescape(escape("a#b$c}d*e"), back));
  EXPECT_EQ(back, "a#b$c}d*e");
  EXPECT_FALSE(unescape("abc}", back));
}

TEST(GdbPacket, HexHelpersRoundTripAndRejectMalformedDigits) {
  EXPECT_EQ(reg_hex(0x20000ff8u), "f80f0020");
  EXPECT_EQ(parse_reg_hex("f80f0020"), 0x20000ff8u);
  EXPECT_FALSE(parse_reg_hex("f80f002"));
  EXPECT_FALSE(parse_reg_hex("f80f00zz"));
  EXPECT_EQ(parse_hex_number("1A2b"), 0x1a2bu);
  EXPECT_FALSE(parse_hex_number(""));
  EXPECT_FALSE(parse_hex_number("12345678901234567"));
  EXPECT_FALSE(parse_hex_number("-1"));
  std::string bytes;
  EXPECT_TRUE(from_hex("00ff7f", bytes));
  EXPECT_EQ(bytes, std::string("\x00\xff\x7f", 3));
  EXPECT_FALSE(from_hex("abc", bytes));
  EXPECT_FALSE(from_hex("0g", bytes));
}

TEST(GdbPacketReader, ReadsPacketsAcksAndInterruptsFromOneStream) {
  PacketReader reader;
  const auto events = read_all(reader, "+$g#67-\x03junk$m0,4#fd");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, Kind::kAck);
  EXPECT_EQ(events[1].kind, Kind::kPacket);
  EXPECT_EQ(events[1].payload, "g");
  EXPECT_EQ(events[2].kind, Kind::kNack);
  EXPECT_EQ(events[3].kind, Kind::kInterrupt);
  EXPECT_EQ(events[4].kind, Kind::kPacket);
  EXPECT_EQ(events[4].payload, "m0,4");
}

TEST(GdbPacketReader, ReassemblesAPacketSplitAcrossReads) {
  PacketReader reader;
  std::vector<PacketReader::Event> events;
  for (char c : frame("qXfer:features:read:target.xml:0,ffb")) {
    auto got = read_all(reader, std::string_view(&c, 1));
    events.insert(events.end(), got.begin(), got.end());
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "qXfer:features:read:target.xml:0,ffb");
}

TEST(GdbPacketReader, ResolvesEscapesAndRunLengths) {
  PacketReader reader;
  // X packet data with an escaped '#', then "0* " = '0' and 3 more (space is 32 = 29 + 3).
  const auto events = read_all(reader, raw_frame("X0,2:}\x03"
                                                 "0* "));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind, Kind::kPacket);
  EXPECT_EQ(events[0].payload, "X0,2:#0000");
}

TEST(GdbPacketReader, ReportsBadPacketsAndRecovers) {
  struct Case {
    const char* name;
    std::string wire;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"wrong checksum", "$g#00", Kind::kBadChecksum},
      {"checksum not hex", "$g#zz", Kind::kBadChecksum},
      {"escape cut at the end", raw_frame("ab}"), Kind::kBadChecksum},
      {"run length with nothing before it", raw_frame("* "), Kind::kBadChecksum},
      {"over-long packet", "$" + std::string(PacketReader::kMaxPayload + 10, 'a') + "#00",
       Kind::kOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketReader reader;
    auto events = read_all(reader, c.wire + "$?#3f");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, c.kind);
    // The next well-formed packet is read as usual.
    EXPECT_EQ(events[1].kind, Kind::kPacket);
    EXPECT_EQ(events[1].payload, "?");
  }
}

TEST(GdbPacketReader, RestartsOnADollarInsideAPacket) {
  PacketReader reader;
  const auto events = read_all(reader, "$garbage$g#67");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "g");
}

}  // namespace
}  // namespace sim::gdb
