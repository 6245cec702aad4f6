#include "measure/profile.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "measure/symbol_names.hpp"

namespace sim::measure {
namespace {

struct Place {
  std::string function;
  std::uint32_t function_address;
  std::string function_file;  // the file of the function's first line
  std::string file;
  unsigned line;
};

std::string hex_name(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", address);
  return text;
}

class Places {
 public:
  explicit Places(const Board& board) : board_(board) {}

  Place at(std::uint32_t pc) const {
    Place p;
    if (const Board::Function* f = board_.function_at(pc)) {
      p.function = demangled(f->name);
      p.function_address = f->address;
    } else {
      p.function = hex_name(pc);
      p.function_address = pc;
    }
    const auto [file, line] = source(pc);
    p.file = file;
    p.line = line;
    p.function_file = source(p.function_address).first;
    return p;
  }

 private:
  std::pair<std::string, unsigned> source(std::uint32_t pc) const {
    if (const Board::SourceLine* l = board_.source_line(pc)) {
      return {l->file, l->line};
    }
    return {"???", 0};
  }
  const Board& board_;
};

// Names in the compressed form: "(n) name" the first time, "(n)" after.
class Names {
 public:
  std::string operator()(const std::string& name) {
    auto [it, added] = ids_.emplace(name, ids_.size() + 1);
    return "(" + std::to_string(it->second) + ")" + (added ? " " + name : "");
  }

 private:
  std::unordered_map<std::string, std::size_t> ids_;
};

struct Cost {
  std::uint64_t cycles = 0;
  std::uint64_t instructions = 0;
};

struct FunctionCosts {
  std::string name;
  std::string file;
  // By (file, line).
  std::map<std::pair<std::string, unsigned>, Cost> lines;
  struct Call {
    std::string site_file;
    unsigned site_line;
    Place callee;
    CallCost cost;
  };
  std::vector<Call> calls;
};

}  // namespace

void write_callgrind(const ExecutionRecorder& recorder, const Board& board,
                     const std::string& command, std::ostream& out) {
  const Places places(board);
  std::map<std::uint32_t, FunctionCosts> functions;  // by first address
  const auto function_of = [&](const Place& p) -> FunctionCosts& {
    FunctionCosts& f = functions[p.function_address];
    f.name = p.function;
    f.file = p.function_file;
    return f;
  };
  for (const auto& [pc, cost] : recorder.pcs()) {
    const Place p = places.at(pc);
    Cost& c = function_of(p).lines[{p.file, p.line}];
    c.cycles += cost.cycles;
    c.instructions += cost.executions;
  }
  for (const auto& [key, cost] : recorder.calls()) {
    if (cost.calls == 0 && cost.cycles == 0) {
      continue;
    }
    const Place site = places.at(key.first);
    function_of(site).calls.push_back({site.file, site.line, places.at(key.second), cost});
  }

  out << "# callgrind format\nversion: 1\ncreator: trivane-sim\n";
  out << "cmd: " << command << "\n";
  out << "positions: line\nevents: Cycles Instructions\n";
  out << "summary: " << recorder.cycles() << " " << recorder.instructions() << "\n";
  out << "totals: " << recorder.cycles() << " " << recorder.instructions() << "\n\n";
  Names files;
  Names names;
  for (const auto& [address, f] : functions) {
    out << "fl=" << files(f.file) << "\nfn=" << names(f.name) << "\n";
    std::string current = f.file;
    const auto in_file = [&](const std::string& file) {
      if (file != current) {
        out << "fi=" << files(file) << "\n";
        current = file;
      }
    };
    for (const auto& [where, cost] : f.lines) {
      in_file(where.first);
      out << where.second << " " << cost.cycles << " " << cost.instructions << "\n";
    }
    for (const FunctionCosts::Call& c : f.calls) {
      in_file(c.site_file);
      out << "cfi=" << files(c.callee.function_file) << "\ncfn=" << names(c.callee.function)
          << "\ncalls=" << c.cost.calls << " " << c.callee.line << "\n"
          << c.site_line << " " << c.cost.cycles << " " << c.cost.instructions << "\n";
    }
    out << "\n";
  }
}

}  // namespace sim::measure
