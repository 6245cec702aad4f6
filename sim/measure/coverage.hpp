#pragma once
// Code coverage of the image from a recorded run: which instructions ran, by source line of the
// image's line table, and which way each conditional branch went, as an lcov tracefile (genhtml
// makes the HTML report of it).
//
// A line counts as run as often as its most run instruction (summed over the places the line's
// code sits, as an inlined function's does). Each conditional branch is one block of two
// branches: taken, and not taken; both are "-" when the branch never ran. Literal pools are not
// instructions and count for nothing.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "measure/execution_recorder.hpp"

namespace sim::measure {

struct FileCoverage {
  std::string file;
  std::map<unsigned, std::uint64_t> lines;  // line -> executions
  struct Branch {
    unsigned line;
    std::uint64_t executions;
    std::uint64_t taken;
  };
  std::vector<Branch> branches;
  struct Function {
    std::string name;
    unsigned line;
    std::uint64_t calls;  // executions of its first instruction
  };
  std::vector<Function> functions;

  std::size_t lines_hit() const;
  std::size_t branches_found() const { return 2 * branches.size(); }
  std::size_t branches_hit() const;
};

// Coverage by source file, in file order; files with no line in the line table do not appear.
std::vector<FileCoverage> coverage(const ExecutionRecorder& recorder, const Board& board);

// The firmware's own files of a coverage (those the line table names under the checkout's
// firmware/ folder) apart from the rest: picolibc's and libgcc's code, named relative to folders
// of the machine that built those libraries, is on no source path here. `root` is the checkout
// that holds the own files: the first folder, from the image's folder upwards and then the
// working folder, with all of them; empty where none does.
struct OwnFiles {
  std::vector<FileCoverage> own;
  std::vector<FileCoverage> others;
  std::string root;
};
OwnFiles own_files(std::vector<FileCoverage> files, const std::string& image_path,
                   const std::string& working_folder);

// The tracefile; with `source_root`, relative file names are written below it (absolute), so
// genhtml reads the file wherever it runs.
void write_lcov(const std::vector<FileCoverage>& files, const std::string& test_name,
                std::ostream& out, const std::string& source_root = "");

// One line per file and a total: lines and branches hit of found.
void write_coverage_summary(const std::vector<FileCoverage>& files, std::ostream& out);

}  // namespace sim::measure
