#include "measure/coverage.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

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

std::vector<FileCoverage> coverage(const ExecutionRecorder& recorder, const Board& board) {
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

namespace fs = std::filesystem;

namespace {

constexpr const char* kFirmwareFolder = "firmware";

// Whether `name` (a relative path from the line table) lies in the firmware's folder.
bool names_firmware_file(const fs::path& name) {
  auto part = name.begin();
  return name.is_relative() && part != name.end() && *part == kFirmwareFolder &&
         std::next(part) != name.end();
}

// Whether `path` (absolute) lies in `root`'s firmware folder.
bool inside_firmware_of(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_normal().lexically_relative(root / kFirmwareFolder);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

// The folder that holds every firmware file of `files`, from `start` upwards; empty if none.
fs::path checkout_above(const fs::path& start, const std::vector<FileCoverage>& files) {
  if (std::none_of(files.begin(), files.end(),
                   [](const FileCoverage& f) { return names_firmware_file(f.file); })) {
    return {};
  }
  std::error_code ec;
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / kFirmwareFolder, ec)) {
      const bool all = std::all_of(files.begin(), files.end(), [&](const FileCoverage& f) {
        return !names_firmware_file(f.file) || fs::is_regular_file(dir / f.file, ec);
      });
      if (all) {
        return dir;
      }
    }
    if (dir == dir.parent_path()) {
      break;
    }
  }
  return {};
}

}  // namespace

OwnFiles own_files(std::vector<FileCoverage> files, const std::string& image_path,
                   const std::string& working_folder) {
  OwnFiles out;
  std::error_code ec;
  const fs::path image = fs::absolute(image_path, ec);
  fs::path root = ec ? fs::path() : checkout_above(image.parent_path(), files);
  if (root.empty() && !working_folder.empty()) {
    root = checkout_above(fs::path(working_folder), files);
  }
  for (FileCoverage& f : files) {
    const fs::path name(f.file);
    if (names_firmware_file(name) ||
        (!root.empty() && name.is_absolute() && inside_firmware_of(name, root))) {
      out.own.push_back(std::move(f));
    } else {
      out.others.push_back(std::move(f));
    }
  }
  out.root = root.string();
  return out;
}

void write_lcov(const std::vector<FileCoverage>& files, const std::string& test_name,
                std::ostream& out, const std::string& source_root) {
  for (const FileCoverage& f : files) {
    const fs::path name(f.file);
    const std::string source = source_root.empty() || name.is_absolute()
                                   ? f.file
                                   : (fs::path(source_root) / name).lexically_normal().string();
    out << "TN:" << test_name << "\nSF:" << source << "\n";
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
