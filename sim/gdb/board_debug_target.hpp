#pragma once
// The virtual board as a debug target: the core's registers, memory and registers as the chip's
// debug port reaches them (reads that would change the chip are refused), the core's break- and
// watchpoints (breakpoints in flash or SRAM, watchpoints on anything mapped), single steps, and
// reset to the state right after power-on (a snapshot taken when the adapter is made) with the
// flash contents of the moment, since flash keeps them. Named snapshots keep whole copies of the
// board; knob turns and serial bytes go to whoever plays them out over time (the live run).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "gdb/debug_target.hpp"
#include "history/history.hpp"

namespace sim::gdb {

class BoardDebugTarget final : public DebugTarget {
 public:
  explicit BoardDebugTarget(Board& board);

  std::uint32_t read_register(unsigned n) override;
  void write_register(unsigned n, std::uint32_t value) override;
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override;
  bool insert_point(Point point, std::uint32_t address, std::uint32_t length) override;
  bool remove_point(Point point, std::uint32_t address, std::uint32_t length) override;
  StopEvent step() override;
  std::string error() const override { return error_; }
  bool reset() override;
  std::uint64_t cycles() const override { return board_.now(); }
  std::uint32_t clock_hz() const override { return kCpuHz; }
  // A lockup, or the fault the last run stopped on until the target runs or steps again.
  std::string halted_by() const override;
  bool turn(int knob, int detents) override;
  bool send(const std::vector<std::uint8_t>& bytes) override;
  std::array<std::string, 4> screen() const override { return board_.screen(); }
  bool save_snapshot(const std::string& name) override;
  bool restore_snapshot(const std::string& name) override;
  bool drop_snapshot(const std::string& name) override;
  std::vector<std::string> snapshots() const override;

  // Runs the board until virtual time `until` or a stop. A run that resumes from a reported
  // breakpoint first executes the instruction there. Answers nullopt when nothing stopped it
  // (the board may still have returned early, e.g. on a misuse report: look at now()).
  std::optional<StopEvent> run_until(Cycles until);

  // Runs and steps through `history` (nullptr: none), which then serves reverse execution and
  // its monitor words; it must watch this adapter's board.
  void set_history(History* history);
  bool can_reverse() const override { return history_ != nullptr; }
  StopEvent step_back() override;
  StopEvent continue_back() override;
  std::optional<HistoryAnswer> history_command(const std::string& command) override;

  // Called after a reset or a snapshot restored, with the virtual time the board had before it.
  void set_on_reset(std::function<void(Cycles)> on_reset) { on_reset_ = std::move(on_reset); }
  // Who plays out knob turns (knob, detents) and serial bytes as the board runs; without them
  // turn() and send() refuse.
  struct Hands {
    std::function<void(int, int)> turn;
    std::function<void(const std::vector<std::uint8_t>&)> send;
  };
  void set_hands(Hands hands) { hands_ = std::move(hands); }

 private:
  struct Entry {
    Point point;
    std::uint32_t address;
    std::uint32_t length;
  };
  void arm(const Entry& entry, bool on);
  StopEvent stop_from(Board::Stop stop);
  StopEvent watch_stop(std::uint32_t hit);
  // Tells the history of the points set.
  void share_points();
  StopEvent fault_stop(std::uint32_t pc, const std::string& what);
  bool breakpoint_at(std::uint32_t pc) const;

  // The board after its state was replaced (reset or restore): points armed again, stops and
  // faults of before forgotten, the owner told.
  void replaced(Cycles before);

  struct Snapshot {
    std::string name;
    Board board;
    std::vector<Entry> armed;  // the points armed in `board` when it was saved
  };

  Board& board_;
  History* history_ = nullptr;
  Board power_on_;
  std::vector<Snapshot> snapshots_;
  Hands hands_;
  std::vector<Entry> entries_;
  std::optional<std::uint32_t> reported_break_;
  std::function<void(Cycles)> on_reset_;
  std::string error_;
  std::string fault_;
};

}  // namespace sim::gdb
