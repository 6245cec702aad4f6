#pragma once
// Cycle budgets: for each scenario, the cycles of each firmware function by itself (self) and
// with all it calls and every interrupt taken while it ran (total), and the deepest stack, as a
// baseline file that a run is checked against. Figures are exact (the board is deterministic),
// so the check has no tolerance for noise; a line may state a margin of its own.
//
// The baseline file, one scenario after another:
//   # comments and blank lines
//   scenario examples/knobs.scn
//     stack 344 [margin 16]
//     self 1234 total 5678 [margin 200|margin 5%] encoder_update()
// A function runs to the end of its line (demangled names hold spaces); functions of the same
// name add up. Written by write_budgets (margins kept), read by read_budgets.

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure/execution_recorder.hpp"

namespace sim::measure {

// A malformed or unreadable baseline file; the message names the file and line.
struct BudgetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FunctionCycles {
  std::string function;
  std::uint64_t self = 0;
  std::uint64_t total = 0;
};

// What one scenario's run measured.
struct ScenarioFigures {
  std::string scenario;
  std::vector<FunctionCycles> functions;  // by name; only functions that ran
  std::uint32_t stack = 0;                // bytes
};

// The figures of everything `recorder` recorded (one scenario); `board` names the functions.
ScenarioFigures scenario_figures(const ExecutionRecorder& recorder, const Board& board,
                                 std::string scenario);

// How much more than the baseline a figure may be: cycles (or bytes), or a percentage.
struct Margin {
  std::uint64_t amount = 0;
  bool percent = false;
  // The most a figure with this baseline may be.
  std::uint64_t limit(std::uint64_t baseline) const;
  std::string text() const;  // "", "margin 200", "margin 5%"
};

struct Budget {
  struct Function {
    std::string function;
    std::uint64_t self = 0;
    std::uint64_t total = 0;
    Margin margin;
  };
  std::string scenario;
  std::optional<std::uint32_t> stack;
  Margin stack_margin;
  std::vector<Function> functions;
};

// Throws BudgetError for a file that cannot be read or a line that is not one of the above.
std::vector<Budget> read_budgets(const std::string& path);
// The baseline file of `figures`, each function and stack with the margin `old` states for it;
// `old`'s scenarios that were not measured stay as they were.
void write_budgets(const std::vector<ScenarioFigures>& figures, const std::vector<Budget>& old,
                   std::ostream& out);

struct BudgetCheck {
  std::size_t over = 0;   // figures above their budget and margin, functions without a budget
  std::size_t under = 0;  // figures below their budget
  std::string report;     // a table of each, or a line saying all are within
};
// Checks one scenario's figures against its budget (nullptr: it has none, which is over).
BudgetCheck check_budget(const ScenarioFigures& figures, const Budget* budget);

}  // namespace sim::measure
