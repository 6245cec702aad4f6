#include "scenario/recorder.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_target.hpp"
#include "scenario/runner.hpp"
#include "scenario/script.hpp"

namespace {

using scenario::Recorder;
using scenario::testing::FakeTarget;

TEST(Recorder, EveryCycleWrittenAsATimeReadsBackAsTheSameCycle) {
  for (sim::Cycles c = 0; c < 100'000; ++c) {
    ASSERT_EQ(scenario::parse_duration(scenario::exact_time(c)), c) << scenario::exact_time(c);
  }
  const sim::Cycles hour = 3600 * sim::kCpuHz + 17;
  EXPECT_EQ(scenario::parse_duration(scenario::exact_time(hour)), hour);
  EXPECT_EQ(scenario::exact_time(sim::kCpuHz * 3 + 12), "3.000000500s");
}

TEST(Recorder, ASessionReplaysWithEveryActionAtItsCycle) {
  Recorder rec("a test");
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
  EXPECT_DOUBLE_EQ(fake.baud, 9600.0);
  EXPECT_EQ(fake.now(), 2 * sim::kCpuHz + 1) << "the replay runs as long as the session";
}

TEST(Recorder, AChunkAtAnotherRateOrFramingReplaysAtIt) {
  using P = sim::SerialFraming::Parity;
  Recorder rec("a test");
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
    double baud;
    const char* framing;
  } want[] = {
      {115200, "8N1"}, {1'234'567, "8N2"}, {1'234'567, "7E1"}, {134.5, "7E1"}, {115200, "8N1"}};
  ASSERT_EQ(fake.chunks.size(), std::size(want)) << rec.text();
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(fake.chunks[i].baud, want[i].baud) << i << "\n" << rec.text();
    EXPECT_EQ(fake.chunks[i].framing.name(), want[i].framing) << i << "\n" << rec.text();
  }
  EXPECT_NE(rec.text().find("baud 1234567\nframing 8N2\nsend \"b\" nowait\n"), std::string::npos)
      << rec.text();
  EXPECT_EQ(rec.text().find("framing 8N1"), rec.text().rfind("framing 8N1")) << "said once";
}

}  // namespace
