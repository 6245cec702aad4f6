#include <gtest/gtest.h>

#include <string>

#include "scenario/junit.hpp"
#include "scenario/screen_text.hpp"
#include "scenario/script.hpp"

namespace scenario {
namespace {

TEST(ScreenText, ShowsEachDisplayCodeInOneColumn) {
  std::string all;
  for (int c = 0; c < 256; ++c) {
    all.push_back(static_cast<char>(c));
  }
  const std::string shown = readable(all);
  ASSERT_EQ(shown.size(), 256u);
  for (int c = 0; c < 256; ++c) {
    const char expected = c <= 0x0F ? '#' : c < 0x20 || c >= 0x7F ? '.' : static_cast<char>(c);
    EXPECT_EQ(shown[static_cast<std::size_t>(c)], expected) << "code " << c;
  }
}

TEST(ScreenText, QuotedTextReadsBackAsTheSameBytes) {
  std::string all;
  for (int c = 0; c < 256; ++c) {
    all.push_back(static_cast<char>(c));
  }
  const std::string q = quote_text(all);
  ASSERT_GE(q.size(), 2u);
  ASSERT_EQ(q.front(), '"');
  ASSERT_EQ(q.back(), '"');
  EXPECT_EQ(parse_text(q.substr(1, q.size() - 2)), all);
  EXPECT_EQ(quote_text("a\"b\\\r\x01"), "\"a\\\"b\\\\\\r\\x01\"");
}

TEST(Junit, CountsFailuresAndErrorsAndEscapesMarkup) {
  std::vector<JunitCase> cases(3);
  cases[0].name = "ok.scn";
  cases[1].name = "bad<1>.scn";
  cases[1].result = JunitCase::Result::kFailure;
  cases[1].message = "expect row 1 \"a & b\" failed";
  cases[1].details = "row 1 actual:   \"x\"\n";
  cases[2].name = "fault.scn";
  cases[2].result = JunitCase::Result::kError;
  cases[2].message = "firmware fault";
  cases[2].output = std::string("raw \x01\x80 bytes");
  const std::string xml = junit_xml("trivane-sim", cases);
  EXPECT_NE(xml.find("<testsuite name=\"trivane-sim\" tests=\"3\" failures=\"1\" errors=\"1\""),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<testcase name=\"bad&lt;1&gt;.scn\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure message=\"expect row 1 &quot;a &amp; b&quot; failed\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<error message=\"firmware fault\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<system-out>raw ?? bytes</system-out>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<failure", xml.find("ok.scn")), xml.find("<failure")) << "ok has none";
}

}  // namespace
}  // namespace scenario
