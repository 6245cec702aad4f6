#pragma once
// Time travel on the whole board: a ring of snapshots taken at a regular stride of virtual time,
// and the log of every input the board took (sim/board/input.hpp) at its cycle. The board is
// deterministic, so any earlier state is reached exactly by restoring the last snapshot at or
// before it and running forward, giving the logged inputs again at their cycles.
//
// A position is a virtual time at which the board stood between two steps, before the inputs
// given at that time: what the next instruction would see. Going back, a step back lands on the
// step before (an instruction, an exception entry, or a stretch of sleep), as Board::step()
// counts them; going forward after going back gives the same run, inputs included.
//
// An input given while the board stands in the past (a knob turned, a byte sent, a register
// written by a debugger) starts a new future: the logged inputs and the snapshots after that
// point are dropped. A reset of the board starts the history anew.
//
// The snapshots stay within a memory bound: when a new one does not fit, the oldest go, and
// with them the inputs before the new oldest; the history's start moves forward.
//
// Runs that should be recorded go through run_until() and step() here instead of the board's.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "time/scheduler.hpp"

namespace sim {

class History final : InputObserver {
 public:
  // 10 snapshots each second of virtual time: a step back runs at most 100 ms forward.
  static constexpr Cycles kDefaultStride = kCpuHz / 10;
  static constexpr std::size_t kDefaultMemory = std::size_t{256} << 20;

  struct Options {
    Cycles stride = kDefaultStride;
    std::size_t memory_bound = kDefaultMemory;
  };

  // The break- and watchpoints a debugger has set: snapshots hold none, so the history arms
  // these on the board after each restore and looks for them going back.
  struct Watchpoint {
    std::uint32_t address;
    std::uint32_t length;
    Board::Watch kind;
    bool operator==(const Watchpoint&) const = default;
  };
  struct Points {
    std::vector<std::uint32_t> breakpoints;
    std::vector<Watchpoint> watchpoints;
  };

  // Starts the history at the board's present, with one snapshot of it, and watches its
  // inputs until destroyed. Throws std::invalid_argument for a stride of 0.
  History(Board& board, Options options);
  explicit History(Board& board) : History(board, Options{}) {}
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // ---- forward
  // Like Board::run_until and Board::step, giving logged inputs at their cycles when the board
  // stands in the past, and taking snapshots.
  Board::Stop run_until(Cycles until);
  Board::Stop run_until_display_change(Cycles until);
  Board::Stop step();

  // ---- back
  struct Back {
    enum class Reason { kStep, kBreakpoint, kWatchpoint, kFault, kStart };
    Reason reason = Reason::kStep;
    std::uint32_t watch_address = 0;  // the data address of the access, for kWatchpoint
  };
  // One step back. kStart, and the board unmoved, at the start of the history.
  Back step_back();
  // Back to the last stop before now a forward run would have made: a breakpoint (the board
  // before the instruction there), a watchpoint (the board after the access, as a forward run
  // stops; the current position counts, so that one more step back undoes the access), a fault.
  // kStart, with the board at the start of the history, when there is none.
  Back continue_back();
  // To the first position at or after `t`, forward or back, stopping at nothing on the way.
  // False (and the board unmoved) when `t` lies before start().
  bool go_to(Cycles t);

  // The board was given a state from outside the history (a named snapshot): the history starts
  // anew from it, as after a reset.
  void restart() { board_reset(); }

  // Told, at the input that does it, when an input given in the past starts a new future, with
  // the time it starts at (the board's now); a view drops what it kept of the future left behind.
  void set_on_new_future(std::function<void(Cycles)> told) { on_new_future_ = std::move(told); }

  void set_points(Points points);
  const Points& points() const { return points_; }

  // ---- what the history holds
  Cycles start() const;        // the earliest position it can reach
  Cycles end() const;          // the furthest time the board reached in this future
  std::size_t memory() const;  // bytes of snapshots and logged inputs
  std::size_t snapshots() const { return snaps_.size(); }
  std::size_t inputs() const { return log_.size(); }
  // Logged inputs after the board's position: the future that a new input would drop.
  std::size_t inputs_ahead() const { return log_base_ + log_.size() - cursor_; }
  const Options& options() const { return options_; }
  // Bytes one snapshot takes, as measured on the first.
  std::size_t snapshot_bytes() const { return snapshot_bytes_; }
  // Bytes of snapshots for one minute of virtual time at this stride (inputs not counted).
  std::size_t bytes_per_minute() const;
  // Seconds of virtual time the memory bound holds at this stride.
  double span_bound_seconds() const;
  // "history: 0.000000 s to 12.345678 s (124 snapshots, 6.1 MiB of 256 MiB), 3 inputs logged"
  std::string summary() const;

 private:
  struct Snapshot {
    Cycles at;
    std::size_t log_index;  // inputs given before this snapshot (absolute count)
    Board board;
  };
  // A stretch of step boundaries found by stepping, for consecutive steps back.
  struct Near {
    Board base;
    std::size_t log_index;
    std::vector<Cycles> boundaries;  // ascending, base's time first
  };

  void input_given(const BoardInput& input) override;
  void board_reset() override;

  // Runs forward to `until`, giving logged inputs and taking snapshots; `stops`: returns at
  // the first stop (else runs through breakpoints, watchpoints and faults); `display`: also
  // returns after the instruction that changed what the display shows.
  Board::Stop advance(Cycles until, bool stops, bool display = false);
  void give_due();
  void capture();
  // Adds (on) or removes the debugger's points on `board`.
  void arm(Board& board, bool on) const;
  const Snapshot& snapshot_at_or_before(Cycles t) const;
  // Restores `from` and runs, without points and without echoing reports again, to the first
  // position at or after `t`; then arms the points.
  void travel(const Board& from, std::size_t log_index, Cycles t);
  void rebuild_near(Cycles position);
  void forget_future();
  std::size_t log_end() const { return log_base_ + log_.size(); }

  Board& board_;
  Options options_;
  Points points_;
  std::deque<Snapshot> snaps_;
  std::deque<BoardInput> log_;
  std::size_t log_base_ = 0;  // absolute index of log_.front()
  std::size_t cursor_ = 0;    // absolute index of the next input to give
  std::size_t log_bytes_ = 0;
  std::size_t snapshot_bytes_ = 0;
  Cycles end_ = 0;
  std::optional<Near> near_;
  std::function<void(Cycles)> on_new_future_;
};

}  // namespace sim
