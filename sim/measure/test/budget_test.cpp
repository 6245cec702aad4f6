#include "measure/budget.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sim::measure {
namespace {

constexpr Cycles kMs = kCpuHz / 1000;

// A file of `text` in a fresh temporary folder, removed with it.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char folder[] = "/tmp/budget_test.XXXXXX";
    dir_ = mkdtemp(folder);
    path_ = dir_ + "/budgets.txt";
    std::ofstream(path_) << text;
  }
  ~TempFile() {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

const FunctionCycles* find(const ScenarioFigures& f, const std::string& name) {
  for (const FunctionCycles& c : f.functions) {
    if (c.function == name) {
      return &c;
    }
  }
  return nullptr;
}

TEST(BudgetFigures, SelfCyclesAddUpToTheRunAndTotalsHoldCalleesAndInterrupts) {
  Board board(TRIVANE_FIRMWARE_ELF);
  ExecutionRecorder recorder;
  recorder.attach(board);
  ASSERT_EQ(board.run_until(3200 * kMs), Board::Stop::kTime);
  recorder.detach();
  const ScenarioFigures f = scenario_figures(recorder, board, "start-up");
  EXPECT_EQ(f.scenario, "start-up");
  std::uint64_t self = 0;
  for (const FunctionCycles& c : f.functions) {
    EXPECT_GE(c.total, c.self) << c.function;
    EXPECT_GT(c.total, 0u) << c.function;
    self += c.self;
  }
  // Every cycle is spent in some function of the image, once.
  EXPECT_EQ(self, recorder.cycles());
  // The reset handler's total is the whole run: all else is called from it or interrupts it.
  const FunctionCycles* reset = find(f, "Reset_Handler");
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->total, recorder.cycles());
  // The start-up screen's 3 s delay is CyDelay's own, and in main_start_up's total.
  const FunctionCycles* delay = find(f, "CyDelay");
  const FunctionCycles* start_up = find(f, "main_start_up");
  ASSERT_NE(delay, nullptr);
  ASSERT_NE(start_up, nullptr);
  EXPECT_GE(delay->self, 3000 * kMs);
  EXPECT_GE(start_up->total, delay->total);
  // The tick handler is entered by interrupts only: its total counts in what it interrupted.
  const FunctionCycles* tick = find(f, "Tempix_SysTickISR");
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->total, tick->self);
  EXPECT_GT(f.stack, 0u);
}

TEST(BudgetFile, ReadsBackWhatItWritesWithTheStatedMarginsKept) {
  const std::vector<Budget> old = {
      {"examples/knobs.scn", 300, Margin{16, false}, {{"encoder_update()", 1, 2, Margin{5, true}}}},
      {"not/run/now.scn", 200, {}, {{"CyDelay", 7, 7, Margin{100, false}}}},
  };
  const std::vector<ScenarioFigures> figures = {
      {"examples/knobs.scn",
       {{"encoder_update()", 1000, 5000},
        {"(anonymous namespace)::WriteByte(unsigned long, unsigned char)", 10, 20}},
       344},
  };
  std::ostringstream out;
  write_budgets(figures, old, out);
  const TempFile file(out.str());
  const std::vector<Budget> read = read_budgets(file.path());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].scenario, "examples/knobs.scn");
  EXPECT_EQ(read[0].stack, 344u);
  EXPECT_EQ(read[0].stack_margin.text(), "margin 16");
  ASSERT_EQ(read[0].functions.size(), 2u);
  EXPECT_EQ(read[0].functions[0].function, "encoder_update()");
  EXPECT_EQ(read[0].functions[0].self, 1000u);
  EXPECT_EQ(read[0].functions[0].total, 5000u);
  EXPECT_EQ(read[0].functions[0].margin.text(), "margin 5%");
  // A name with spaces and commas runs to the end of its line.
  EXPECT_EQ(read[0].functions[1].function,
            "(anonymous namespace)::WriteByte(unsigned long, unsigned char)");
  EXPECT_EQ(read[0].functions[1].margin.text(), "");
  // The scenario not measured stays as it was.
  EXPECT_EQ(read[1].scenario, "not/run/now.scn");
  EXPECT_EQ(read[1].stack, 200u);
  ASSERT_EQ(read[1].functions.size(), 1u);
  EXPECT_EQ(read[1].functions[0].margin.text(), "margin 100");
}

TEST(BudgetFile, NamesTheFileAndLineOfAMalformedLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"self 1 total 2 f\n", ":1: 'self' before the first scenario line"},
      {"scenario\n", ":1: a scenario line names its script"},
      {"scenario a\nscenario a\n", ":2: scenario a has a budget already"},
      {"scenario a\n  stack many\n", ":2: expected 'stack BYTES [margin N]'"},
      {"scenario a\n  stack 1\n  stack 2\n", ":3: a second stack line for a"},
      {"scenario a\n  stack 1 margin x\n", ":2: bad margin 'x'"},
      {"scenario a\n  stack 1 extra\n", ":2: expected 'stack BYTES [margin N]'"},
      {"scenario a\n  self 1 f\n", ":2: expected 'self CYCLES total CYCLES"},
      {"scenario a\n  self 1 total -2 f\n", ":2: expected 'self CYCLES total CYCLES"},
      {"scenario a\n  self 1 total 2\n", ":2: the line names no function"},
      {"scenario a\n  self 1 total 2 margin 5%% f\n", ":2: bad margin '5%%'"},
      {"scenario a\n# note\n\n  self 1 total 2 f\n  self 3 total 4 f\n",
       ":5: a second budget for f in a"},
      {"scenario a\n  cycles 5\n", ":2: unknown line 'cycles'"},
  };
  for (const auto& [text, why] : cases) {
    const TempFile file(text);
    try {
      read_budgets(file.path());
      ADD_FAILURE() << "no error for:\n" << text;
    } catch (const BudgetError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(file.path() + ":", 0), 0u) << message;
      EXPECT_NE(message.find(why), std::string::npos) << message << "\nfor:\n" << text;
    }
  }
  EXPECT_THROW(read_budgets("/nonexistent/budgets.txt"), BudgetError);
}

TEST(BudgetCheck, FailsWhatGoesOverItsBudgetAndMarginAndListsWhatIsUnder) {
  struct Case {
    const char* what;
    std::uint64_t baseline;
    Margin margin;
    std::uint64_t now;
    std::size_t over;
    std::size_t under;
  };
  const std::vector<Case> cases = {
      {"exactly at the baseline", 1000, {}, 1000, 0, 0},
      {"one cycle over", 1000, {}, 1001, 1, 0},
      {"one cycle under", 1000, {}, 999, 0, 1},
      {"within a margin of cycles", 1000, {20, false}, 1020, 0, 0},
      {"past a margin of cycles", 1000, {20, false}, 1021, 1, 0},
      {"within a margin of 5%", 1000, {5, true}, 1050, 0, 0},
      {"past a margin of 5%", 1000, {5, true}, 1051, 1, 0},
      {"5% of 99 rounds down", 99, {5, true}, 103, 0, 0},
      {"5% of 99 allows 4 only", 99, {5, true}, 104, 1, 0},
  };
  for (const Case& c : cases) {
    // The self figure is the one under test; the total stays at its baseline.
    const Budget budget{"s", 100, {}, {{"f", c.baseline, 5000, c.margin}}};
    const ScenarioFigures figures{"s", {{"f", c.now, 5000}}, 100};
    const BudgetCheck check = check_budget(figures, &budget);
    EXPECT_EQ(check.over, c.over) << c.what << "\n" << check.report;
    EXPECT_EQ(check.under, c.under) << c.what << "\n" << check.report;
  }

  // The table names the function, the figure, the baseline, now and the change.
  const Budget budget{"examples/knobs.scn",
                      232,
                      {},
                      {{"encoder_update()", 2000, 5000, {}}, {"gone()", 10, 10, {}}}};
  const ScenarioFigures figures{
      "examples/knobs.scn", {{"encoder_update()", 2500, 5000}, {"new_one()", 7, 9}}, 240};
  const BudgetCheck check = check_budget(figures, &budget);
  EXPECT_EQ(check.over, 4u) << check.report;   // self, the new function's two, the stack
  EXPECT_EQ(check.under, 2u) << check.report;  // the function that no longer runs
  for (const char* line :
       {"budget: examples/knobs.scn: 4 figures over budget\n",
        "  encoder_update()        self           2000         2500  +500 (+25.00%)\n",
        "  new_one()               self              -            7  new: no budget\n",
        "  (deepest stack, bytes)  stack           232          240  +8 (+3.45%)\n",
        "budget: examples/knobs.scn: 2 figures under budget (the baseline can be tightened",
        "  gone()    self             10            0  -10 (-100.00%)\n"}) {
    EXPECT_NE(check.report.find(line), std::string::npos) << line << " in\n" << check.report;
  }

  // A scenario without a budget fails.
  const BudgetCheck none = check_budget(figures, nullptr);
  EXPECT_GT(none.over, 0u);
  EXPECT_NE(none.report.find("no budget for this scenario"), std::string::npos) << none.report;
  // Within budget says so.
  const Budget exact{"s", 8, {}, {{"f", 1, 2, {}}}};
  const BudgetCheck within = check_budget(ScenarioFigures{"s", {{"f", 1, 2}}, 8}, &exact);
  EXPECT_EQ(within.over + within.under, 0u);
  EXPECT_EQ(within.report,
            "budget: s: within budget: 1 functions and the stack, exactly at their baseline\n");
}

}  // namespace
}  // namespace sim::measure
