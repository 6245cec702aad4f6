#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vcd/reader.hpp"
#include "vcd/writer.hpp"
#include "version/version.hpp"

namespace sim::vcd {
namespace {

// What a writer puts out, as a string.
class Capture {
 public:
  Capture() : file_(open_memstream(&data_, &size_)) {}
  ~Capture() {
    if (file_) {
      std::fclose(file_);
    }
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

TEST(VcdTime, RoundsCyclesToTheNearestNanosecond) {
  const std::vector<std::pair<Cycles, std::uint64_t>> cases = {
      {0, 0},
      {1, 42},
      {2, 83},
      {3, 125},
      {24, 1000},
      {24'000'000, 1'000'000'000},
      {24'000'000ull * 3600 * 24 * 365, 1'000'000'000ull * 3600 * 24 * 365},
  };
  for (const auto& [cycles, ns] : cases) {
    EXPECT_EQ(ns_from_cycles(cycles), ns) << cycles << " cycles";
  }
}

TEST(VcdWriter, WritesAHeaderInitialValuesAndChangesThatReadBack) {
  Capture out;
  Writer writer(out.file(), {"lcd_e", "P1.5 RS", "rx"}, "board");
  writer.begin({false, true, true}, 0);
  writer.change(0, true, 24);   // 1000 ns
  writer.change(0, false, 36);  // 1500 ns
  writer.change(2, false, 36);  // same time: one timestamp
  writer.change(1, true, 48);   // no change: not written
  writer.change(7, true, 48);   // no such signal: ignored
  EXPECT_TRUE(writer.finish(240));
  EXPECT_EQ(writer.changes(), 3u);

  const std::string text = out.text();
  EXPECT_NE(text.find("$timescale 1ns $end"), std::string::npos);
  EXPECT_NE(text.find("$version trivane-sim " + std::string(sim::version()) + " $end"),
            std::string::npos);
  EXPECT_NE(text.find("P1_5_RS"), std::string::npos) << "names become identifiers";
  EXPECT_EQ(text.find("#1500"), text.rfind("#1500")) << "one timestamp for simultaneous changes";

  const Trace trace = parse(text);
  EXPECT_EQ(trace.timescale, "1ns");
  const auto& e = trace.at("lcd_e");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].time, 0u);
  EXPECT_FALSE(e[0].level);
  EXPECT_EQ(e[1].time, 1000u);
  EXPECT_TRUE(e[1].level);
  EXPECT_EQ(e[2].time, 1500u);
  EXPECT_FALSE(e[2].level);
  EXPECT_EQ(trace.at("P1_5_RS").size(), 1u);
  ASSERT_EQ(trace.at("rx").size(), 2u);
  EXPECT_EQ(trace.at("rx")[1].time, 1500u);
  EXPECT_NE(text.find("#10000"), std::string::npos) << "closing timestamp";
}

TEST(VcdWriter, KeepsTimestampsMonotonicAndCodesDistinctForManySignals) {
  Capture out;
  std::vector<std::string> names;
  names.reserve(200);
  for (int i = 0; i < 200; ++i) {
    names.push_back("s" + std::to_string(i));
  }
  Writer writer(out.file(), names, "many");
  writer.begin(std::vector<bool>(200, false), 100);
  for (std::size_t i = 0; i < 200; ++i) {
    writer.change(i, true, 100 + i);
  }
  writer.change(5, false, 50);  // earlier than the last change: stamped at the last time
  ASSERT_TRUE(writer.finish(1000));
  const Trace trace = parse(out.text());
  ASSERT_EQ(trace.signals.size(), 200u);
  for (const auto& [name, changes] : trace.signals) {
    ASSERT_GE(changes.size(), 2u) << name;
    EXPECT_TRUE(changes[1].level) << name;
  }
  EXPECT_EQ(trace.at("s5").back().time, ns_from_cycles(299));
}

TEST(VcdReader, RejectsWhatItCannotReadWithTheLine) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"$var wire 1 ! a $end\n", "no $enddefinitions"},
      {"$var wire 4 ! bus $end\n$enddefinitions $end\n", "1: signal 'bus' is not one bit wide"},
      {"$var wire 1 ! a $end\n$enddefinitions $end\n#5\n1?\n", "4: change of an undeclared"},
      {"$var wire 1 ! a $end\n$enddefinitions $end\n1!\n", "3: value change before"},
      {"$var wire 1 ! a $end\n$enddefinitions $end\n#5\n#4\n", "4: bad timestamp '#4'"},
      {"$var wire 1 ! a $end\n$enddefinitions $end\n#x\n", "3: bad timestamp"},
      {"$var wire 1 ! a\n", "missing $end"},
      {"hello\n", "1: unexpected 'hello'"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
          << e.what() << " (wanted " << message << ")";
    }
  }
}

}  // namespace
}  // namespace sim::vcd
