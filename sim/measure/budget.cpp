#include "measure/budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "file/input_file.hpp"
#include "measure/symbol_names.hpp"

namespace sim::measure {
namespace {

// A baseline file is text of a few kilobytes; anything far larger is not one.
constexpr std::uint64_t kMaxFile = 16 * 1024 * 1024;

std::optional<std::uint64_t> parse_number(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// Words of a line: the next word, and the rest after the spaces that follow it.
std::string_view next_word(std::string_view& rest) {
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const std::size_t end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return word;
}

std::string signed_text(std::int64_t v) { return (v > 0 ? "+" : "") + std::to_string(v); }

}  // namespace

std::uint64_t Margin::limit(std::uint64_t baseline) const {
  if (!percent) {
    return baseline + amount;
  }
  // Rounded down: a stated 5% never allows more than 5%.
  return baseline + baseline * amount / 100;
}

std::string Margin::text() const {
  if (amount == 0) {
    return "";
  }
  return "margin " + std::to_string(amount) + (percent ? "%" : "");
}

ScenarioFigures scenario_figures(const ExecutionRecorder& recorder, const Board& board,
                                 std::string scenario) {
  ScenarioFigures figures;
  figures.scenario = std::move(scenario);
  figures.stack = recorder.deepest_stack();
  std::map<std::string, FunctionCycles> by_name;
  const auto entry = [&](const Board::Function& f) -> FunctionCycles& {
    FunctionCycles& c = by_name[demangled(f.name)];
    c.function = demangled(f.name);
    return c;
  };
  for (const auto& [pc, cost] : recorder.pcs()) {
    if (const Board::Function* f = board.function_at(pc); f != nullptr && cost.cycles > 0) {
      entry(*f).self += cost.cycles;
    }
  }
  for (auto& [name, cycles] : by_name) {
    cycles.total = cycles.self;
  }
  // What a function calls (and the interrupts taken inside it) counts into its total; a call of
  // itself does not, since its cycles are in the function's own already.
  for (const auto& [key, cost] : recorder.calls()) {
    const Board::Function* caller = board.function_at(key.first);
    const Board::Function* callee = board.function_at(key.second);
    if (caller == nullptr || caller == callee || cost.cycles == 0) {
      continue;
    }
    entry(*caller).total += cost.cycles;
  }
  for (auto& [name, cycles] : by_name) {
    figures.functions.push_back(cycles);
  }
  return figures;
}

std::vector<Budget> read_budgets(const std::string& path) {
  const auto file = sim::file::read_input_file<std::string>(path, kMaxFile);
  switch (file.status) {
    case sim::file::InputStatus::kRead:
      break;
    case sim::file::InputStatus::kDirectory:
      throw BudgetError(path + ": is a directory, not a budget file");
    case sim::file::InputStatus::kNotRegular:
      throw BudgetError(path + ": is not a regular file");
    case sim::file::InputStatus::kTooLarge:
      throw BudgetError(path + ": " + std::to_string(file.size) +
                        " bytes is too large for a budget file");
    case sim::file::InputStatus::kCannotOpen:
    case sim::file::InputStatus::kCannotRead:
      throw BudgetError(path + ": cannot read: " + std::strerror(file.error));
  }
  std::vector<Budget> budgets;
  std::istringstream lines(file.bytes);
  unsigned number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const auto fail = [&](const std::string& why) {
      throw BudgetError(path + ":" + std::to_string(number) + ": " + why);
    };
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::string_view rest = line;
    const std::string_view word = next_word(rest);
    if (word.empty() || word.front() == '#') {
      continue;
    }
    // An optional "margin N" or "margin N%" next in `rest`.
    const auto margin = [&](std::string_view& r) {
      Margin m;
      std::string_view look = r;
      if (next_word(look) != "margin") {
        return m;
      }
      r = look;
      std::string_view amount = next_word(r);
      m.percent = !amount.empty() && amount.back() == '%';
      if (m.percent) {
        amount.remove_suffix(1);
      }
      const auto v = parse_number(amount);
      if (!v) {
        fail("bad margin '" + std::string(amount) + (m.percent ? "%" : "") +
             "': a whole number of cycles, or of percent like 5%");
      }
      m.amount = *v;
      return m;
    };
    if (word == "scenario") {
      while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
      }
      if (rest.empty()) {
        fail("a scenario line names its script: scenario examples/knobs.scn");
      }
      for (const Budget& b : budgets) {
        if (b.scenario == rest) {
          fail("scenario " + std::string(rest) + " has a budget already");
        }
      }
      budgets.push_back(Budget{std::string(rest), std::nullopt, {}, {}});
      continue;
    }
    if (budgets.empty()) {
      fail("'" + std::string(word) + "' before the first scenario line");
    }
    Budget& b = budgets.back();
    if (word == "stack") {
      const auto bytes = parse_number(next_word(rest));
      if (!bytes || *bytes > 0xFFFFFFFFu) {
        fail("expected 'stack BYTES [margin N]'");
      }
      if (b.stack) {
        fail("a second stack line for " + b.scenario);
      }
      b.stack = static_cast<std::uint32_t>(*bytes);
      b.stack_margin = margin(rest);
      if (!next_word(rest).empty()) {
        fail("expected 'stack BYTES [margin N]'");
      }
      continue;
    }
    if (word == "self") {
      const auto self = parse_number(next_word(rest));
      const bool has_total = next_word(rest) == "total";
      const auto total = parse_number(next_word(rest));
      if (!self || !has_total || !total) {
        fail("expected 'self CYCLES total CYCLES [margin N|N%] FUNCTION'");
      }
      Budget::Function f{{}, *self, *total, margin(rest)};
      while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
      }
      if (rest.empty()) {
        fail("the line names no function");
      }
      f.function = std::string(rest);
      if (std::any_of(b.functions.begin(), b.functions.end(),
                      [&](const Budget::Function& g) { return g.function == f.function; })) {
        fail("a second budget for " + f.function + " in " + b.scenario);
      }
      b.functions.push_back(std::move(f));
      continue;
    }
    fail("unknown line '" + std::string(word) + "': scenario, stack or self");
  }
  return budgets;
}

void write_budgets(const std::vector<ScenarioFigures>& figures, const std::vector<Budget>& old,
                   std::ostream& out) {
  out << "# Cycle budgets of the firmware, one scenario after another: the cycles of each "
         "function\n"
         "# by itself (self) and with all it calls and the interrupts taken inside it (total), "
         "and\n"
         "# the deepest stack in bytes. Figures are exact; 'margin N' or 'margin N%' before the\n"
         "# function allows that much more. Written by make budgets-update (margins kept),\n"
         "# checked by make budgets and trivane-sim --budget FILE.\n";
  const auto old_of = [&](const std::string& scenario) -> const Budget* {
    for (const Budget& b : old) {
      if (b.scenario == scenario) {
        return &b;
      }
    }
    return nullptr;
  };
  // The scenarios measured, then those of the old file that were not.
  std::vector<Budget> all;
  for (const ScenarioFigures& f : figures) {
    const Budget* before = old_of(f.scenario);
    Budget b{f.scenario, f.stack, before ? before->stack_margin : Margin{}, {}};
    for (const FunctionCycles& c : f.functions) {
      Margin m;
      if (before) {
        for (const Budget::Function& g : before->functions) {
          if (g.function == c.function) {
            m = g.margin;
          }
        }
      }
      b.functions.push_back(Budget::Function{c.function, c.self, c.total, m});
    }
    all.push_back(std::move(b));
  }
  for (const Budget& b : old) {
    if (std::none_of(figures.begin(), figures.end(),
                     [&](const ScenarioFigures& f) { return f.scenario == b.scenario; })) {
      all.push_back(b);
    }
  }
  for (const Budget& b : all) {
    out << "\nscenario " << b.scenario << "\n";
    if (b.stack) {
      out << "  stack " << *b.stack;
      if (!b.stack_margin.text().empty()) {
        out << " " << b.stack_margin.text();
      }
      out << "\n";
    }
    for (const Budget::Function& f : b.functions) {
      out << "  self " << f.self << " total " << f.total;
      if (!f.margin.text().empty()) {
        out << " " << f.margin.text();
      }
      out << " " << f.function << "\n";
    }
  }
}

BudgetCheck check_budget(const ScenarioFigures& figures, const Budget* budget) {
  struct Row {
    std::string function;
    const char* figure;
    std::optional<std::uint64_t> baseline;
    std::uint64_t now;
    Margin margin;
  };
  std::vector<Row> over;
  std::vector<Row> under;
  const auto compare = [&](const Row& r) {
    if (!r.baseline) {
      over.push_back(r);
    } else if (r.now > r.margin.limit(*r.baseline)) {
      over.push_back(r);
    } else if (r.now < *r.baseline) {
      under.push_back(r);
    }
  };
  const Budget empty;
  const Budget& b = budget != nullptr ? *budget : empty;
  for (const FunctionCycles& c : figures.functions) {
    const auto it =
        std::find_if(b.functions.begin(), b.functions.end(),
                     [&](const Budget::Function& f) { return f.function == c.function; });
    if (it == b.functions.end()) {
      compare(Row{c.function, "self", std::nullopt, c.self, {}});
      compare(Row{c.function, "total", std::nullopt, c.total, {}});
    } else {
      compare(Row{c.function, "self", it->self, c.self, it->margin});
      compare(Row{c.function, "total", it->total, c.total, it->margin});
    }
  }
  for (const Budget::Function& f : b.functions) {
    if (std::none_of(figures.functions.begin(), figures.functions.end(),
                     [&](const FunctionCycles& c) { return c.function == f.function; })) {
      compare(Row{f.function, "self", f.self, 0, f.margin});
      compare(Row{f.function, "total", f.total, 0, f.margin});
    }
  }
  if (b.stack || figures.stack > 0) {
    compare(Row{"(deepest stack, bytes)", "stack",
                b.stack ? std::optional<std::uint64_t>(*b.stack) : std::nullopt, figures.stack,
                b.stack_margin});
  }

  const auto table = [](const std::vector<Row>& rows) {
    std::size_t width = 8;
    for (const Row& r : rows) {
      width = std::max(width, r.function.size());
    }
    std::string out;
    char line[512];
    std::snprintf(line, sizeof line, "  %-*s  %-6s %12s %12s  %s\n", static_cast<int>(width),
                  "function", "figure", "baseline", "now", "change");
    out += line;
    for (const Row& r : rows) {
      std::string change = "new: no budget";
      std::string baseline = "-";
      if (r.baseline) {
        baseline = std::to_string(*r.baseline);
        const auto d = static_cast<std::int64_t>(r.now) - static_cast<std::int64_t>(*r.baseline);
        change = signed_text(d);
        if (*r.baseline > 0) {
          char percent[32];
          std::snprintf(percent, sizeof percent, " (%+.2f%%)",
                        100.0 * static_cast<double>(d) / static_cast<double>(*r.baseline));
          change += percent;
        }
        if (!r.margin.text().empty()) {
          change += ", " + r.margin.text();
        }
      }
      std::snprintf(line, sizeof line, "  %-*s  %-6s %12s %12llu  %s\n", static_cast<int>(width),
                    r.function.c_str(), r.figure, baseline.c_str(),
                    static_cast<unsigned long long>(r.now), change.c_str());
      out += line;
    }
    return out;
  };

  BudgetCheck check;
  check.over = over.size();
  check.under = under.size();
  const std::string name = "budget: " + figures.scenario + ": ";
  if (budget == nullptr) {
    check.report += name + "no budget for this scenario (make budgets-update takes one)\n";
  }
  if (!over.empty()) {
    check.report += name + std::to_string(over.size()) +
                    (over.size() == 1 ? " figure" : " figures") + " over budget\n" + table(over);
  }
  if (!under.empty()) {
    check.report +=
        name + std::to_string(under.size()) + (under.size() == 1 ? " figure" : " figures") +
        " under budget (the baseline can be tightened: make budgets-update)\n" + table(under);
  }
  if (over.empty() && under.empty()) {
    check.report += name + "within budget: " + std::to_string(figures.functions.size()) +
                    " functions and the stack, exactly at their baseline\n";
  }
  return check;
}

}  // namespace sim::measure
