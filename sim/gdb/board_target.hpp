#pragma once
// The virtual board as a debug target: the core's registers, flash and SRAM, the core's break-
// and watchpoints, single steps, and reset to the state right after power-on (a snapshot taken
// when the adapter is made).

#include <functional>
#include <optional>
#include <vector>

#include "board/board.hpp"
#include "core/cpu.hpp"
#include "gdb/target.hpp"

namespace sim::gdb {

class BoardTarget final : public Target {
 public:
  explicit BoardTarget(Board& board);

  std::uint32_t read_register(unsigned n) override;
  void write_register(unsigned n, std::uint32_t value) override;
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override;
  bool insert_point(Point point, std::uint32_t address, std::uint32_t length) override;
  bool remove_point(Point point, std::uint32_t address, std::uint32_t length) override;
  StopEvent step() override;
  bool reset() override;

  // Runs the board until virtual time `until` or a stop. A run that resumes from a reported
  // breakpoint first executes the instruction there. Answers nullopt when nothing stopped it
  // (the board may still have returned early, e.g. on a misuse report: look at now()).
  std::optional<StopEvent> run_until(Cycles until);

  // Called after a reset, with the virtual time the board had before it.
  void set_on_reset(std::function<void(Cycles)> on_reset) { on_reset_ = std::move(on_reset); }

 private:
  struct Entry {
    Point point;
    std::uint32_t address;
    std::uint32_t length;
  };
  void arm(const Entry& entry, bool on);
  StopEvent stop_from(CpuStop stop);
  StopEvent watch_stop();
  bool breakpoint_at(std::uint32_t pc) const;

  Board& board_;
  Board power_on_;
  std::vector<Entry> entries_;
  std::optional<std::uint32_t> reported_break_;
  std::function<void(Cycles)> on_reset_;
};

}  // namespace sim::gdb
