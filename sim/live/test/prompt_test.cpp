#include "live/prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/live.hpp"

namespace sim::live {
namespace {

TEST(Prompt, NamesTheCharactersItLeavesOutWhenTypedAndWhenSent) {
  Prompt p;
  EXPECT_EQ(p.type('h', 40), "");
  EXPECT_EQ(p.reject(0xE9, true),
            "not typed: é (the line sends printable ASCII; other bytes: --serial pty)");
  for (const char c : std::string("llo")) {
    EXPECT_EQ(p.type(c, 40), "");
  }
  EXPECT_NE(p.reject(0x20AC, true).find("not typed: €"), std::string::npos);
  EXPECT_EQ(p.text(), "hllo");
  const Prompt::Sent sent = p.take();
  EXPECT_EQ(sent.bytes, (std::vector<std::uint8_t>{'h', 'l', 'l', 'o', '\r'}));
  EXPECT_EQ(sent.dropped, "é €");
  // The next line starts clean.
  EXPECT_EQ(p.take().dropped, "");
  EXPECT_EQ(p.text(), "");
}

TEST(Prompt, TellsWhenTheLineIsFullInsteadOfDroppingTheKeyQuietly) {
  Prompt p;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.type('a', 3), "");
  }
  EXPECT_EQ(p.type('b', 3), "not typed: 'b' (the line is full at 3 characters)");
  p.erase();
  EXPECT_EQ(p.type('b', 3), "");
  EXPECT_EQ(p.text(), "aab");
}

TEST(Prompt, NamesCharactersReadablyInEachCharacterSet) {
  const struct {
    std::uint32_t code;
    bool utf8;
    const char* name;
  } cases[] = {
      {0xE9, true, "é"},        {0xE9, false, "U+00E9"},
      {0x20AC, true, "€"},      {0x1F600, true, "😀"},
      {0x01, true, "Ctrl-A"},   {0x1B, false, "Ctrl-["},
      {0x7F, true, "DEL"},      {0x85, true, "U+0085"},
      {0xD800, true, "U+D800"}, {0x110000, true, "U+110000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(character_name(c.code, c.utf8), c.name) << std::hex << c.code;
  }
}

TEST(Speed, StepsThroughOneTenAndMaxAndRoundAgain) {
  const struct {
    double from;
    int direction;
    double to;  // 0: as fast as possible
  } cases[] = {
      {1, 1, 10}, {10, 1, 0},  {0, 1, 1},   {2, 1, 10}, {0.5, 1, 1},  {50, 1, 0},
      {1, -1, 0}, {0, -1, 10}, {10, -1, 1}, {2, -1, 1}, {50, -1, 10}, {0.5, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_speed(c.from, c.direction), c.to) << c.from << " " << c.direction;
  }
}

}  // namespace
}  // namespace sim::live
