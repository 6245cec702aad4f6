#pragma once
// A stand-in board for running fuzzed scenario scripts: time moves to wherever it is asked, the
// display keeps the rows it was given, the serial line takes ten bit times a byte at its rate.
// After a fixed number of runs it answers a firmware fault, which ends any script, however
// long its waits and turns are.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus/device.hpp"
#include "scenario/script.hpp"
#include "scenario/target.hpp"
#include "time/scheduler.hpp"

namespace trivane::fuzz {

class ClockTarget final : public scenario::Target {
 public:
  static constexpr int kRunBudget = 2000;

  ClockTarget() {
    rows_.fill(std::string(scenario::kColumns, ' '));
    diag_.bind(&scheduler_, &pc_);
    diag_.set_echo(false);
  }

  sim::Cycles now() const override { return scheduler_.now(); }
  Stop run_until(sim::Cycles until) override {
    if (++runs_ > kRunBudget) {
      fault_ = sim::Board::Fault{0, "run budget of the fuzz target spent"};
      return Stop::kFault;
    }
    scheduler_.set_now(std::max(now(), until));
    return Stop::kTime;
  }
  std::optional<sim::Board::Fault> fault() const override { return fault_; }
  const sim::Diagnostics& diagnostics() const override { return diag_; }

  std::string row(int r) const override { return rows_.at(static_cast<std::size_t>(r)); }
  std::uint64_t display_version() const override { return 0; }

  void encoder_step(int enc, int dir) override {
    rows_.at(1 + enc % 3).at(0) = dir > 0 ? '+' : '-';
  }
  int steps_per_detent(int enc) const override { return enc == 0 ? 4 : 2; }
  void encoder_bounce(int, sim::Cycles, std::uint64_t) override {}

  void serial_baud(double bits_per_second) override { baud_ = bits_per_second; }
  sim::Cycles serial_send(const std::vector<std::uint8_t>& bytes) override {
    return line_for(10.0 * static_cast<double>(bytes.size()));
  }
  sim::Cycles serial_send_error() override { return line_for(20.0); }
  sim::Cycles serial_send_break(sim::Cycles duration) override {
    line_free_ = std::max(line_free_, now()) + duration;
    return line_free_;
  }

 private:
  sim::Cycles line_for(double bits) {
    const double cycles = std::ceil(bits * static_cast<double>(sim::kCpuHz) / baud_);
    line_free_ = std::max(line_free_, now()) + static_cast<sim::Cycles>(cycles);
    return line_free_;
  }

  sim::Scheduler scheduler_;
  std::uint32_t pc_ = 0;
  sim::Diagnostics diag_;
  std::array<std::string, 4> rows_;
  std::optional<sim::Board::Fault> fault_;
  double baud_ = 115200.0;
  sim::Cycles line_free_ = 0;
  int runs_ = 0;
};

}  // namespace trivane::fuzz
