// The session's actions as a script, and a new future that drops those of the one left behind.

#include "live/session_log.hpp"

#include <gtest/gtest.h>

namespace sim::live {
namespace {

constexpr Cycles kMs = kCpuHz / 1000;

TEST(LiveSessionLog, WritesTheScriptTheRecorderWritesForTheSameActions) {
  SessionLog log;
  scenario::SessionRecorder direct("test");
  const std::array<std::string, 4> rows = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) {
    log.knob_step(10 * kMs + i * 5 * kMs, 0, 1, i == 0 ? 0 : 5 * kMs);
    direct.knob_step(10 * kMs + i * 5 * kMs, 0, 1, i == 0 ? 0 : 5 * kMs);
  }
  log.serial(40 * kMs, 115200, {'h', 'i', '\r'}, SerialFraming{});
  direct.serial(40 * kMs, 115200, {'h', 'i', '\r'}, SerialFraming{});
  log.expect_screen(50 * kMs, rows);
  direct.expect_screen(50 * kMs, rows);
  direct.end(60 * kMs);
  EXPECT_EQ(log.script("test", 60 * kMs).text(), direct.text());
  EXPECT_EQ(log.actions(), 6u);
}

TEST(LiveSessionLog, ANewFutureDropsTheActionsFromItsTimeOn) {
  SessionLog log;
  log.knob_step(10 * kMs, 1, 1);
  log.serial(20 * kMs, 115200, {'o', 'l', 'd', '\r'}, SerialFraming{});
  log.expect_screen(25 * kMs, {"old", "", "", ""});
  log.knob_step(30 * kMs, 1, 1);
  log.cut(20 * kMs);
  log.serial(22 * kMs, 115200, {'n', 'e', 'w', '\r'}, SerialFraming{});

  scenario::SessionRecorder expected("test");
  expected.knob_step(10 * kMs, 1, 1);
  expected.serial(22 * kMs, 115200, {'n', 'e', 'w', '\r'}, SerialFraming{});
  expected.end(40 * kMs);
  const std::string script = log.script("test", 40 * kMs).text();
  EXPECT_EQ(script, expected.text());
  EXPECT_EQ(script.find("old"), std::string::npos);
}

TEST(LiveSessionLog, ABoardBackInTimeEndsTheScriptWhereItsActionsEnd) {
  SessionLog log;
  log.knob_step(30 * kMs, 2, -1);
  const std::string script = log.script("test", 10 * kMs).text();
  EXPECT_NE(script.find("at 0.030000000s\nstep 2 -1 every 0s\n# the end of the session\n"),
            std::string::npos)
      << script;
}

}  // namespace
}  // namespace sim::live
