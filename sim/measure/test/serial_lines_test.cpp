// How the measuring adapter splits what a script sends into the lines the firmware receives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measure/measured_target.hpp"

namespace sim::measure {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(SerialLines, EndEachLineAtTheStopBitOfItsCrOrLfAndKeepWhatTheTopRowShows) {
  using Line = SerialLines::Line;
  struct Case {
    const char* what;
    std::string sent;
    std::vector<Line> lines;
  };
  const std::string long_line(45, 'x');
  // Ten cycles per frame: the byte at index i ends at 10 * (i + 1).
  const std::vector<Case> cases = {
      {"one line", "ab\r", {{30, "ab"}}},
      {"CR LF is one line", "ab\r\n", {{30, "ab"}}},
      {"two lines", "ab\ncd\r", {{30, "ab"}, {60, "cd"}}},
      {"empty lines are none", "\r\n\r", {}},
      {"no end yet", "abc", {}},
      {"shown: the first 20", long_line + "\r", {{460, std::string(20, 'x')}}},
  };
  for (const Case& c : cases) {
    SerialLines lines;
    const auto end = static_cast<Cycles>(10 * c.sent.size());
    EXPECT_EQ(lines.sent(bytes_of(c.sent), 0, end), c.lines) << c.what;
  }
}

TEST(SerialLines, GoOnAcrossSends) {
  SerialLines lines;
  EXPECT_TRUE(lines.sent(bytes_of("hel"), 100, 130).empty());
  EXPECT_EQ(lines.sent(bytes_of("lo\r"), 200, 230),
            (std::vector<SerialLines::Line>{{230, "hello"}}));
  // A long line sent in pieces shows its first 20 characters.
  EXPECT_TRUE(lines.sent(bytes_of(std::string(41, 'a')), 0, 41).empty());
  EXPECT_EQ(lines.sent(bytes_of("b\n"), 50, 52),
            (std::vector<SerialLines::Line>{{52, std::string(20, 'a')}}));
  EXPECT_TRUE(lines.sent({}, 60, 60).empty());
}

}  // namespace
}  // namespace sim::measure
