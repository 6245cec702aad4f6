#include "scenario/session_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fake_target.hpp"
#include "scenario/runner.hpp"
#include "scenario/script.hpp"

namespace {

using scenario::SessionRecorder;
using scenario::testing::FakeTarget;

TEST(SessionRecorder, EveryCycleWrittenAsATimeReadsBackAsTheSameCycle) {
  for (sim::Cycles c = 0; c < 100'000; ++c) {
    ASSERT_EQ(scenario::parse_duration(scenario::exact_time(c)), c) << scenario::exact_time(c);
  }
  const sim::Cycles hour = 3600 * sim::kCpuHz + 17;
  EXPECT_EQ(scenario::parse_duration(scenario::exact_time(hour)), hour);
  EXPECT_EQ(scenario::exact_time(sim::kCpuHz * 3 + 12), "3.000000500s");
}

TEST(SessionRecorder, ASessionReplaysWithEveryActionAtItsCycle) {
  SessionRecorder rec("a test");
  rec.knob_step(1000, 1, 1);
  rec.knob_step(1000, 1, -1);  // the same cycle: one `at`
  rec.serial(5000, 115200, {'h', 'i', '\r', 0x00, '"'});
  rec.knob_step(5001, 0, 1);  // while the bytes are on the line
  rec.serial(90'000, 9600, {'x'});
  rec.expect_screen(100'000, {"hi", "", "", ""});
  rec.end(2 * sim::kCpuHz + 1);
  EXPECT_EQ(rec.actions(), 6u);

  const scenario::Script script = scenario::parse_script(rec.text(), "recorded.scn");
  FakeTarget fake;
  fake.change_row_at(50'000, 0, "hi");
  std::ostringstream out;
  scenario::Runner runner(fake, out);
  const scenario::Outcome o = runner.run(script);
  ASSERT_EQ(o.status, scenario::Outcome::Status::kPassed) << o.message << rec.text();
  ASSERT_EQ(fake.steps.size(), 3u);
  EXPECT_EQ(fake.steps[0].at, 1000u);
  EXPECT_EQ(fake.steps[1].dir, -1);
  EXPECT_EQ(fake.steps[2].at, 5001u);
  EXPECT_EQ(fake.sent, (std::vector<std::uint8_t>{'h', 'i', '\r', 0x00, '"', 'x'}));
  EXPECT_DOUBLE_EQ(fake.bit_rate, 9600.0);
  EXPECT_EQ(fake.now(), 2 * sim::kCpuHz + 1) << "the replay runs as long as the session";
}

TEST(SessionRecorder, AChunkAtAnotherRateOrFramingReplaysAtIt) {
  using P = sim::SerialFraming::Parity;
  SessionRecorder rec("a test");
  rec.serial(1000, 115200, {'a'});
  rec.serial(2000, 1'234'567, {'b'}, {8, P::kNone, 2});
  rec.serial(3000, 1'234'567, {'c'}, {7, P::kEven, 1});
  rec.serial(4000, 134.5, {'d'}, {7, P::kEven, 1});
  rec.serial(5000, 115200, {'e'});

  const scenario::Script script = scenario::parse_script(rec.text(), "recorded.scn");
  FakeTarget fake;
  std::ostringstream out;
  scenario::Runner runner(fake, out);
  ASSERT_EQ(runner.run(script).status, scenario::Outcome::Status::kPassed) << rec.text();
  const struct {
    double bit_rate;
    const char* framing;
  } want[] = {
      {115200, "8N1"}, {1'234'567, "8N2"}, {1'234'567, "7E1"}, {134.5, "7E1"}, {115200, "8N1"}};
  ASSERT_EQ(fake.chunks.size(), std::size(want)) << rec.text();
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(fake.chunks[i].bit_rate, want[i].bit_rate) << i << "\n" << rec.text();
    EXPECT_EQ(fake.chunks[i].framing.name(), want[i].framing) << i << "\n" << rec.text();
  }
  EXPECT_NE(rec.text().find("baud 1234567\nframing 8N2\nsend \"b\" nowait\n"), std::string::npos)
      << rec.text();
  EXPECT_EQ(rec.text().find("framing 8N1"), rec.text().rfind("framing 8N1")) << "said once";
}

// Knob steps that follow each other at one interval are written as one command where that
// replays them exactly, and step by step where a blocking command would be late for what comes
// next. Each session is replayed on the fake: every step at its cycle, every action in time.
TEST(SessionRecorder, StepsAtOneIntervalAreOneCommandUnlessSomethingOverlapsIt) {
  constexpr sim::Cycles kEvery = 5 * sim::kCpuHz / 1000;
  constexpr sim::Cycles kT = 3 * sim::kCpuHz;
  struct Event {
    enum Kind { kStep, kLine, kExpect } kind;
    sim::Cycles at;
    int enc = 0;
    int dir = 0;
    bool paced = true;  // due one interval after the knob's previous step
  };
  // `steps` steps of one knob from `from`, one interval apart.
  const auto turn = [&](sim::Cycles from, int enc, int dir, int steps) {
    std::vector<Event> out;
    for (int i = 0; i < steps; ++i) {
      out.push_back({Event::kStep, from + static_cast<sim::Cycles>(i) * kEvery, enc, dir, i > 0});
    }
    return out;
  };
  const auto join = [](std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::stable_sort(a.begin(), a.end(),
                     [](const Event& x, const Event& y) { return x.at < y.at; });
    return a;
  };
  const struct Case {
    const char* name;
    std::vector<Event> events;
    sim::Cycles end;
    std::vector<std::string> commands;  // the knob commands written, in order
  } cases[] = {
      {"ten detents of knob 1, then a line at the turn's end",
       join(turn(kT, 1, 1, 20), {{Event::kLine, kT + 20 * kEvery}}),
       kT + sim::kCpuHz,
       {"turn 1 10 every 5ms"}},
      {"six phase steps of knob 0 back",
       turn(kT, 0, -1, 6),
       kT + sim::kCpuHz,
       {"step 0 -6 every 5ms"}},
      {"a line during the last interval: the last step on its own",
       join(turn(kT, 2, 1, 4), {{Event::kLine, kT + 3 * kEvery + kEvery / 2}}),
       kT + sim::kCpuHz,
       {"step 2 3 every 5ms", "step 2 1 every 0s"}},
      {"an expect amid the turn: step by step up to it, one command after it",
       join(turn(kT, 1, -1, 6), {{Event::kExpect, kT + kEvery + 7}}),
       kT + sim::kCpuHz,
       {"step 1 -1 every 0s", "step 1 -1 every 0s", "turn 1 -2 every 5ms"}},
      {"two knobs at once: step by step",
       join(turn(kT, 0, 1, 3), turn(kT + 1000, 1, 1, 2)),
       kT + sim::kCpuHz,
       {"step 0 1 every 0s", "step 1 1 every 0s", "step 0 1 every 0s", "step 1 1 every 0s",
        "step 0 1 every 0s"}},
      {"the session ends during the turn",
       turn(kT, 1, 1, 2),
       kT + kEvery + 1,
       {"step 1 1 every 0s", "step 1 1 every 0s"}},
      {"the other way at once, then a later key of its own",
       join(join(turn(kT, 2, 1, 2), turn(kT + 2 * kEvery, 2, -1, 2)),
            {{Event::kStep, kT + sim::kCpuHz / 2, 2, 1, false}}),
       kT + sim::kCpuHz,
       {"turn 2 1 every 5ms", "turn 2 -1 every 5ms", "step 2 1 every 0s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecorder rec("a test");
    std::vector<FakeTarget::StepLog> stepped;
    std::size_t lines = 0;
    for (const Event& e : c.events) {
      const sim::Cycles every = e.paced ? kEvery : 0;
      switch (e.kind) {
        case Event::kStep:
          rec.knob_step(e.at, e.enc, e.dir, every);
          stepped.push_back({e.at, e.enc, e.dir});
          break;
        case Event::kLine:
          rec.serial(e.at, 115200, {'o', 'k', '\r'});
          ++lines;
          break;
        case Event::kExpect:
          rec.expect_screen(e.at, {"", "", "", ""});
          break;
      }
    }
    rec.end(c.end);

    std::vector<std::string> commands;
    std::istringstream text(rec.text());
    for (std::string line; std::getline(text, line);) {
      if (line.starts_with("turn ") || line.starts_with("step ")) {
        commands.push_back(line);
      }
    }
    EXPECT_EQ(commands, c.commands) << rec.text();

    const scenario::Script script = scenario::parse_script(rec.text(), "recorded.scn");
    FakeTarget fake;
    std::ostringstream out;
    scenario::Runner runner(fake, out);
    const scenario::Outcome o = runner.run(script);
    ASSERT_EQ(o.status, scenario::Outcome::Status::kPassed) << o.message << rec.text();
    ASSERT_EQ(fake.steps.size(), stepped.size()) << rec.text();
    for (std::size_t i = 0; i < stepped.size(); ++i) {
      EXPECT_EQ(fake.steps[i].at, stepped[i].at) << "step " << i << "\n" << rec.text();
      EXPECT_EQ(fake.steps[i].enc, stepped[i].enc) << "step " << i;
      EXPECT_EQ(fake.steps[i].dir, stepped[i].dir) << "step " << i;
    }
    EXPECT_EQ(fake.sent.size(), 3 * lines);
    EXPECT_EQ(fake.now(), c.end) << "the replay runs as long as the session";
  }
}

TEST(SessionRecorder, AnIntervalIsWrittenInTheLargestExactUnit) {
  EXPECT_EQ(scenario::exact_duration(5 * sim::kCpuHz / 1000), "5ms");
  EXPECT_EQ(scenario::exact_duration(24 * 85), "85us");
  EXPECT_EQ(scenario::exact_duration(1), "42ns");
  for (const sim::Cycles c : {sim::Cycles{1}, sim::Cycles{7}, sim::Cycles{120'001}}) {
    EXPECT_EQ(scenario::parse_duration(scenario::exact_duration(c)), c);
  }
}

}  // namespace
