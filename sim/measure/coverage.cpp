#include "measure/coverage.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace sim::measure {

std::size_t FileCoverage::lines_hit() const {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.second != 0; }));
}

std::size_t FileCoverage::branches_hit() const {
  std::size_t hit = 0;
  for (const Branch& b : branches) {
    hit += (b.taken != 0 ? 1 : 0) + (b.executions - b.taken != 0 ? 1 : 0);
  }
  return hit;
}

std::vector<FileCoverage> coverage(const Recorder& recorder, const Board& board) {
  const std::map<std::uint32_t, PcCost>& pcs = recorder.pcs();
  const auto executions = [&](std::uint32_t pc) -> const PcCost* {
    auto it = pcs.find(pc);
    return it == pcs.end() ? nullptr : &it->second;
  };
  std::map<std::string, FileCoverage> files;
  // Each range of the line table counts once, with its most run instruction.
  const std::vector<Board::Instruction> insns = board.instructions();
  auto insn = insns.begin();
  for (const Board::SourceLine& l : board.source_lines()) {
    while (insn != insns.end() && insn->address < l.begin) {
      ++insn;
    }
    std::optional<std::uint64_t> most;
    for (; insn != insns.end() && insn->address < l.end; ++insn) {
      const PcCost* c = executions(insn->address);
      const std::uint64_t n = c != nullptr ? c->executions : 0;
      most = std::max(most.value_or(0), n);
      if (insn->conditional) {
        FileCoverage& f = files[l.file];
        f.branches.push_back({l.line, n, c != nullptr ? c->taken : 0});
      }
    }
    if (most) {
      FileCoverage& f = files[l.file];
      f.file = l.file;
      f.lines[l.line] += *most;
    }
  }
  for (const Board::Function& fn : board.functions()) {
    const Board::SourceLine* l = board.source_line(fn.address);
    if (l == nullptr) {
      continue;
    }
    const PcCost* c = executions(fn.address);
    files[l->file].functions.push_back({fn.name, l->line, c != nullptr ? c->executions : 0});
  }
  std::vector<FileCoverage> out;
  for (auto& [name, f] : files) {
    f.file = name;
    out.push_back(std::move(f));
  }
  return out;
}

void write_lcov(const std::vector<FileCoverage>& files, const std::string& test_name,
                std::ostream& out) {
  for (const FileCoverage& f : files) {
    out << "TN:" << test_name << "\nSF:" << f.file << "\n";
    std::size_t functions_hit = 0;
    for (const FileCoverage::Function& fn : f.functions) {
      out << "FN:" << fn.line << "," << fn.name << "\n";
    }
    for (const FileCoverage::Function& fn : f.functions) {
      out << "FNDA:" << fn.calls << "," << fn.name << "\n";
      functions_hit += fn.calls != 0 ? 1 : 0;
    }
    out << "FNF:" << f.functions.size() << "\nFNH:" << functions_hit << "\n";
    std::map<unsigned, unsigned> blocks;  // branches so far on each line
    for (const FileCoverage::Branch& b : f.branches) {
      const unsigned block = blocks[b.line]++;
      if (b.executions == 0) {
        out << "BRDA:" << b.line << "," << block << ",0,-\n";
        out << "BRDA:" << b.line << "," << block << ",1,-\n";
      } else {
        out << "BRDA:" << b.line << "," << block << ",0," << b.taken << "\n";
        out << "BRDA:" << b.line << "," << block << ",1," << b.executions - b.taken << "\n";
      }
    }
    out << "BRF:" << f.branches_found() << "\nBRH:" << f.branches_hit() << "\n";
    for (const auto& [line, n] : f.lines) {
      out << "DA:" << line << "," << n << "\n";
    }
    out << "LF:" << f.lines.size() << "\nLH:" << f.lines_hit() << "\nend_of_record\n";
  }
}

void write_coverage_summary(const std::vector<FileCoverage>& files, std::ostream& out) {
  std::size_t lines = 0;
  std::size_t lines_hit = 0;
  std::size_t branches = 0;
  std::size_t branches_hit = 0;
  const auto row = [&](const std::string& name, std::size_t lf, std::size_t lh, std::size_t bf,
                       std::size_t bh) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "  %-44s lines %4zu of %4zu %5.1f %%   branches %3zu of %3zu\n", name.c_str(), lh,
                  lf, lf == 0 ? 0.0 : 100.0 * static_cast<double>(lh) / lf, bh, bf);
    out << text;
  };
  for (const FileCoverage& f : files) {
    row(f.file, f.lines.size(), f.lines_hit(), f.branches_found(), f.branches_hit());
    lines += f.lines.size();
    lines_hit += f.lines_hit();
    branches += f.branches_found();
    branches_hit += f.branches_hit();
  }
  row("total", lines, lines_hit, branches, branches_hit);
}

}  // namespace sim::measure
