// The encoder bank against the board's wiring facts: contacts per phase, diodes on the select
// lines, direction, and seeded bounce in virtual time.

#include "devices/encoders.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sim {
namespace {

constexpr std::uint32_t kSlot = 9;
constexpr std::uint8_t kNoneSelected = 0b111;

std::uint8_t only(int enc) { return static_cast<std::uint8_t>(kNoneSelected & ~(1u << enc)); }

// Records the contact levels of one knob at every change the bank announces.
struct Recorder : OutputListener {
  Recorder(const Scheduler* s, const EncoderBank* b, int e) : sched(s), bank(b), enc(e) {}
  void outputs_changed() override {
    changes.push_back({sched->now(), bank->a_closed(enc) << 1 | bank->b_closed(enc)});
  }
  const Scheduler* sched;
  const EncoderBank* bank;
  int enc;
  std::vector<std::pair<Cycles, int>> changes;
};

void run_until(Scheduler& sched, Cycles t) {
  while (sched.next_time() <= t) {
    sched.set_now(sched.next_time());
    sched.run_due();
  }
  sched.set_now(t);
}

TEST(EncoderBank, EachPhaseClosesTheContactsOfTheGrayTableOnlyWhenSelected) {
  // (A, B) as read when selected: a closed contact reads 0.
  const int reads[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  for (int enc = 0; enc < 3; ++enc) {
    Scheduler sched;
    EncoderBank bank(&sched, kSlot);
    for (int phase : {0, 1, 2, 3}) {
      while (bank.phase(enc) != phase) {
        bank.step(enc, -1);
      }
      EXPECT_EQ(bank.a_low(only(enc)), reads[phase][0] == 0)
          << "knob " << enc << " phase " << phase;
      EXPECT_EQ(bank.b_low(only(enc)), reads[phase][1] == 0)
          << "knob " << enc << " phase " << phase;
      EXPECT_FALSE(bank.a_low(kNoneSelected));
      EXPECT_FALSE(bank.b_low(kNoneSelected));
      // Selecting only the other knobs (at rest, both closed) pulls both low whatever this one
      // does.
      const std::uint8_t others = static_cast<std::uint8_t>(1u << enc);
      EXPECT_TRUE(bank.a_low(others));
      EXPECT_TRUE(bank.b_low(others));
    }
  }
}

TEST(EncoderBank, ClockwiseStepsRunThePhaseDown) {
  Scheduler sched;
  EncoderBank bank(&sched, kSlot);
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    bank.step(1, +1);
    seen.push_back(bank.phase(1));
  }
  EXPECT_EQ(seen, (std::vector<int>{3, 2, 1, 0}));
  bank.step(1, -1);
  EXPECT_EQ(bank.phase(1), 1);
  EXPECT_EQ(bank.phase(0), 0);
  EXPECT_EQ(bank.phase(2), 0);
}

TEST(EncoderBank, TheShaftCountsNetStepsAndACopyKeepsThemWithTheSettings) {
  Scheduler sched;
  EncoderBank bank(&sched, kSlot);
  for (int i = 0; i < 6; ++i) {
    bank.step(0, +1);  // past a whole turn of phases: the count goes on
  }
  bank.step(0, -1);
  bank.step(2, -1);
  bank.set_bounce(1, 72'000, 5);
  bank.set_stuck(2, 1, EncoderBank::Stuck::kOpen);
  const EncoderBank copy = bank;
  bank.step(0, +1);
  bank.set_bounce(1, 0, 0);
  bank.set_stuck(2, 1, EncoderBank::Stuck::kFree);
  EXPECT_EQ(bank.turned(0), 6);
  EXPECT_EQ(copy.turned(0), 5);
  EXPECT_EQ(copy.turned(1), 0);
  EXPECT_EQ(copy.turned(2), -1);
  EXPECT_EQ(copy.bounce(1), 72'000u);
  EXPECT_EQ(bank.bounce(1), 0u);
  EXPECT_EQ(copy.stuck(2, 1), EncoderBank::Stuck::kOpen);
  EXPECT_EQ(copy.stuck(2, 0), EncoderBank::Stuck::kFree);
  EXPECT_EQ(bank.stuck(2, 1), EncoderBank::Stuck::kFree);
  EXPECT_THROW((void)bank.stuck(2, 2), std::out_of_range);
  EXPECT_THROW((void)bank.turned(3), std::out_of_range);
}

TEST(EncoderBank, AnInputReadsLowIfAnySelectedKnobClosesItsContact) {
  Scheduler sched;
  EncoderBank bank(&sched, kSlot);
  bank.step(0, +1);
  bank.step(0, +1);  // knob 0 at phase 2: both open
  bank.step(2, +1);  // knob 2 at phase 3: A open, B closed
  EXPECT_FALSE(bank.a_low(0b110));
  EXPECT_FALSE(bank.b_low(0b110));
  EXPECT_FALSE(bank.a_low(0b010));  // knobs 0 and 2
  EXPECT_TRUE(bank.b_low(0b010));
  EXPECT_TRUE(bank.a_low(0b000));  // all selected, as at start: knob 1 rests closed
  EXPECT_TRUE(bank.b_low(0b000));
}

TEST(EncoderBank, DetentsAreFourStepsOnKnobZeroAndTwoOnTheOthers) {
  EXPECT_EQ(EncoderBank::steps_per_detent(0), 4);
  EXPECT_EQ(EncoderBank::steps_per_detent(1), 2);
  EXPECT_EQ(EncoderBank::steps_per_detent(2), 2);
}

TEST(EncoderBank, BadKnobsAndDirectionsAreRejected) {
  Scheduler sched;
  EncoderBank bank(&sched, kSlot);
  EXPECT_THROW(bank.step(3, 1), std::out_of_range);
  EXPECT_THROW(bank.step(-1, 1), std::out_of_range);
  EXPECT_THROW(bank.step(0, 2), std::out_of_range);
  EXPECT_THROW(bank.step(0, 0), std::out_of_range);
  EXPECT_THROW(bank.set_bounce(3, 10, 1), std::out_of_range);
  EXPECT_THROW(EncoderBank::steps_per_detent(3), std::out_of_range);
}

TEST(EncoderBank, WithoutBounceEachStepChangesOneContactOnce) {
  Scheduler sched;
  EncoderBank bank(&sched, kSlot);
  Recorder rec(&sched, &bank, 0);
  bank.set_listener(&rec);
  bank.step(0, +1);  // phase 3: A opens
  bank.step(0, +1);  // phase 2: B opens
  ASSERT_EQ(rec.changes.size(), 2u);
  EXPECT_EQ(rec.changes[0].second, 0b01);
  EXPECT_EQ(rec.changes[1].second, 0b00);
  EXPECT_EQ(sched.next_time(), kNever);
}

TEST(EncoderBank, AStuckContactHoldsItsLevelThroughStepsAndBounceUntilFreed) {
  Scheduler sched;
  EncoderBank bank(&sched, kSlot);
  Recorder rec(&sched, &bank, 1);
  bank.set_listener(&rec);
  bank.set_stuck(1, 0, EncoderBank::Stuck::kOpen);  // A open at rest: a change
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(rec.changes[0].second, 0b01);
  EXPECT_FALSE(bank.a_low(only(1)));
  bank.set_bounce(1, 24'000, 7);
  for (int i = 0; i < 4; ++i) {
    bank.step(1, +1);
    run_until(sched, sched.now() + 48'000);
    EXPECT_FALSE(bank.a_closed(1)) << "step " << i;
  }
  EXPECT_EQ(bank.phase(1), 0);
  EXPECT_TRUE(bank.b_closed(1));  // B still follows the knob
  bank.set_stuck(1, 1, EncoderBank::Stuck::kClosed);
  bank.step(1, +1);
  bank.step(1, +1);  // phase 2: B would be open
  run_until(sched, sched.now() + 48'000);
  EXPECT_TRUE(bank.b_low(only(1)));
  EXPECT_FALSE(bank.b_low(kNoneSelected));  // the diode: only while its knob is selected
  const std::size_t before = rec.changes.size();
  bank.set_stuck(1, 0, EncoderBank::Stuck::kFree);  // phase 2: A is open anyway
  EXPECT_EQ(rec.changes.size(), before);
  bank.set_stuck(1, 1, EncoderBank::Stuck::kFree);
  EXPECT_FALSE(bank.b_closed(1));
  EXPECT_EQ(rec.changes.size(), before + 1);
  EXPECT_THROW(bank.set_stuck(1, 2, EncoderBank::Stuck::kOpen), std::out_of_range);
  EXPECT_THROW(bank.set_stuck(3, 0, EncoderBank::Stuck::kOpen), std::out_of_range);
}

// The contact changes a knob announces over one step with bounce, from time 1000.
std::vector<std::pair<Cycles, int>> bounce_run(std::uint64_t seed, Cycles max) {
  Scheduler sched;
  EncoderBank bank(&sched, kSlot);
  Recorder rec(&sched, &bank, 1);
  bank.set_listener(&rec);
  bank.set_bounce(1, max, seed);
  sched.set_now(1000);
  bank.step(1, +1);
  run_until(sched, 1000 + 2 * max);
  EXPECT_EQ(bank.phase(1), 3);
  EXPECT_FALSE(bank.a_closed(1));  // settled where the phase says
  EXPECT_TRUE(bank.b_closed(1));
  return rec.changes;
}

TEST(EncoderBank, BounceChattersTheChangingContactWithinItsTimeAndRepeatsWithTheSeed) {
  const Cycles max = 24'000;  // 1 ms
  const auto a = bounce_run(42, max);
  EXPECT_EQ(a, bounce_run(42, max));
  EXPECT_NE(a, bounce_run(43, max));
  ASSERT_GE(a.size(), 3u);                // chatter, not a clean edge
  EXPECT_EQ(a.size() % 2, 1u);            // each chatter closes and opens again
  EXPECT_EQ(a.front().first, 1000u);      // the change starts at the step
  EXPECT_LE(a.back().first, 1000 + max);  // and is over within the bounce time
  for (const auto& [at, contacts] : a) {
    EXPECT_EQ(contacts & 0b01, 0b01) << "B must not move at " << at;
  }
}

TEST(EncoderBank, TurningBounceOffSettlesAChatteringContactAtOnce) {
  Scheduler sched;
  EncoderBank bank(&sched, kSlot);
  bank.set_bounce(2, 24'000, 7);
  bank.step(2, -1);  // phase 1: B opens
  run_until(sched, 10);
  bank.set_bounce(2, 0, 0);
  EXPECT_TRUE(bank.a_closed(2));
  EXPECT_FALSE(bank.b_closed(2));
  EXPECT_EQ(sched.next_time(), kNever);
}

}  // namespace
}  // namespace sim
