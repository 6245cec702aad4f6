// `until` on the real image: it judges the screen once the display has been still for the
// settle time, so states the display passes through while it is written do not count.

#include "image.hpp"

namespace trivane::system {
namespace {

TEST(SettledUntil, PassingStatesMatchOnlyRaw) {
  // "Hello" stands on row 0 for two character times on its way to "Hello world" (the blank
  // written over a blank changes nothing visible); the line's clear leaves the display blank
  // for 1.52 ms while it runs; "first" stands 60 us before the next line clears it.
  const struct {
    const char* send;
    const char* until;
  } cases[] = {
      {"Hello world\r", "row 0 \"Hello\""},
      {"Hello world\r", "screen \"Hel\" \"\" \"\" \"\""},
      {"one\r", "screen \"\" \"\" \"\" \"\""},
      {"first\rsecond\r", "screen \"first\" \"\" \"\" \"\""},
  };
  for (const auto& c : cases) {
    for (const bool raw : {true, false}) {
      sim::Board board = Image::started();
      const std::string script = std::string("send \"") + c.send + "\"\nuntil " +
                                 (raw ? "raw " : "") + c.until + " within 50ms\n";
      const scenario::Outcome o = run_script(board, script);
      EXPECT_EQ(o.status,
                raw ? scenario::Outcome::Status::kPassed : scenario::Outcome::Status::kFailed)
          << script << o.message;
    }
  }
}

TEST(SettledUntil, ASettledMatchReturnsTheSettleTimeAfterTheLastChange) {
  sim::Board raw = Image::started();
  sim::Board settled = raw;
  ASSERT_TRUE(
      passed(run_script(raw, "send \"Hello world\\r\"\nuntil raw row 0 \"Hello world\"\n")));
  ASSERT_TRUE(
      passed(run_script(settled, "send \"Hello world\\r\"\nuntil row 0 \"Hello world\"\n")));
  EXPECT_EQ(settled.display_changed_at(), raw.display_changed_at());
  // The last character's write ends 37 us after it shows; the run stops at the first
  // instruction boundary after the settle time.
  EXPECT_GE(settled.now(), settled.display_quiet_since() + scenario::kSettle);
  EXPECT_LT(settled.now(), settled.display_quiet_since() + scenario::kSettle + 8);
  EXPECT_GT(settled.display_quiet_since(), settled.display_changed_at());
  // The raw match ends the run after the instruction that made the change.
  EXPECT_LE(raw.now() - raw.display_changed_at(), 8u);
}

}  // namespace
}  // namespace trivane::system
