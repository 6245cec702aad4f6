// Time travel on the image: the wall time of one step back (reverse-stepi) after 1 s, 10 s and
// 60 s of recorded history, the first after the run (it replays from the last snapshot) and the
// ones after it (from the stretch the first stepped through); one reverse-continue to the
// SysTick handler; and the memory a minute of history takes. Not a test: it prints figures.
//
//   history_speed [IMAGE]     IMAGE defaults to the firmware image of the build

#include <chrono>
#include <cstdio>
#include <string>

#include "board/board.hpp"
#include "history/history.hpp"

namespace {

using sim::Board;
using sim::Cycles;
using sim::History;
using sim::kCpuHz;
using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Past the start-up screen, then `seconds` of history with a serial line every 100 ms, so the
// log holds inputs too.
void record(Board& board, History& history, int seconds) {
  const Cycles end = board.now() + static_cast<Cycles>(seconds) * kCpuHz;
  while (board.now() < end) {
    board.serial_send({'4', '2', '\r'});
    history.run_until(board.now() + kCpuHz / 10);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : TRIVANE_FIRMWARE_ELF;
  Board booted(image);
  booted.run_until(3500 * kCpuHz / 1000);
  std::printf("history: default stride %.0f ms of virtual time, memory bound %zu MiB\n",
              1e3 * static_cast<double>(History::kDefaultStride) / kCpuHz,
              History::kDefaultMemory >> 20);
  for (const int seconds : {1, 10, 60}) {
    Board board = booted;
    History history(board);
    const auto start = Clock::now();
    record(board, history, seconds);
    const double record_s = us_since(start) / 1e6;

    auto t = Clock::now();
    history.step_back();
    const double first_us = us_since(t);
    constexpr int kMore = 200;
    t = Clock::now();
    for (int i = 0; i < kMore; ++i) {
      history.step_back();
    }
    const double more_us = us_since(t) / kMore;

    const std::uint32_t isr = *board.symbol("Tempix_SysTickISR");
    board.add_breakpoint(isr);
    history.set_points({{isr}, {}});
    t = Clock::now();
    const History::Back back = history.continue_back();
    const double continue_us = us_since(t);

    std::printf(
        "  %2d s of history (recorded in %.2f s, %zu snapshots, %zu inputs, %.1f MiB): "
        "reverse-stepi %.0f us the first, %.1f us each after; reverse-continue to the SysTick "
        "handler %.0f us%s\n",
        seconds, record_s, history.snapshots(), history.inputs(),
        static_cast<double>(history.memory()) / (1 << 20), first_us, more_us, continue_us,
        back.reason == History::Back::Reason::kBreakpoint ? "" : " (no hit)");
    if (seconds == 60) {
      std::printf(
          "  memory: %zu KiB a snapshot, %.1f MiB a minute of history at this stride; the "
          "default bound holds %.0f s\n",
          history.snapshot_bytes() >> 10,
          static_cast<double>(history.bytes_per_minute()) / (1 << 20),
          history.span_bound_seconds());
    }
  }
  return 0;
}
