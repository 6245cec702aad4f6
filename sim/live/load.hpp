#pragma once
// CPU load of the firmware: the share of time the core spends outside its idle loop (the main
// loop's pass when nothing is due: the loop itself, the scanner's poll of its timer). The run
// loop samples the program counter at jittered instants, so the samples do not lock onto the
// 1 ms tick; each window of virtual time gives one figure. The windows begin when the core first
// reaches the idle loop: before that it runs the start-up (initialisation and the 3 s busy wait
// of the start-up screen), which is not the main loop's load.

#include <cstdint>
#include <vector>

#include "board/board.hpp"
#include "time/scheduler.hpp"

namespace sim::live {

class LoadMeter {
 public:
  using Range = Board::CodeRange;  // [begin, end)
  static constexpr Cycles kWindow = kCpuHz / 4;

  explicit LoadMeter(std::vector<Range> idle) : idle_(std::move(idle)) {}

  // One sample: where the core is, and whether it runs an exception handler.
  void sample(std::uint32_t pc, bool in_handler, Cycles now);
  // The share of the last full window's samples outside the idle loop; negative before the
  // first window after the core reached the idle loop, or without idle ranges.
  double load() const { return load_; }
  // Virtual time until the next sample should be taken, jittered around `mean`.
  Cycles next_interval(Cycles mean);
  // Starts over (after a reset of the board).
  void restart();

 private:
  std::vector<Range> idle_;
  Cycles window_start_ = 0;
  bool started_ = false;
  std::uint64_t samples_ = 0;
  std::uint64_t busy_ = 0;
  double load_ = -1;
  std::uint32_t rng_ = 0x2545F491u;
};

}  // namespace sim::live
