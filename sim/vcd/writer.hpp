#pragma once
// Value change dump (IEEE 1364 VCD) of one-bit signals, as GTKWave and PulseView read it.
// Timestamps are virtual time in nanoseconds (timescale 1 ns), rounded to the nearest ns from
// cycles of the 24 MHz clock, so they never run backwards.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "time/scheduler.hpp"

namespace sim::vcd {

// Nearest nanosecond of a cycle count: one cycle of 24 MHz is 125/3 ns.
static_assert(kCpuHz == 24'000'000);
constexpr std::uint64_t ns_from_cycles(Cycles c) { return (c * 250 + 3) / 6; }

class Writer {
 public:
  // Writes to `out` (not owned). Names are made valid VCD identifiers (letters, digits, `_`).
  Writer(std::FILE* out, std::vector<std::string> names, const std::string& scope);

  // The header and the values at `at`; call once, before any change.
  void begin(const std::vector<bool>& levels, Cycles at);
  // A signal's new level at virtual time `at` (not earlier than the previous change).
  void change(std::size_t signal, bool level, Cycles at);
  // Writes the final timestamp and flushes; false when any write failed.
  bool finish(Cycles at);

  std::size_t changes() const { return changes_; }

 private:
  void stamp(Cycles at);
  std::string code(std::size_t signal) const;

  std::FILE* out_;
  std::vector<std::string> names_;
  std::string scope_;
  std::vector<bool> levels_;
  std::uint64_t last_ns_ = 0;
  bool stamped_ = false;
  std::size_t changes_ = 0;
};

}  // namespace sim::vcd
