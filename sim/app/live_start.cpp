#include "live_start.hpp"

#include <algorithm>

#include "live/live.hpp"
#include "outputs.hpp"
#include "scenario/exit_codes.hpp"
#include "vcd/trace.hpp"

namespace app {

int start_live(sim::Board& board, const Options& options, sim::vcd::PinTrace* trace) {
  sim::live::LiveOptions live;
  live.view = options.view;
  live.speed = options.speed.value_or(1.0);
  live.run_for = options.run_for;
  live.serial_pty = options.serial_pty;
  live.gdb_port = options.gdb_port;
  live.gdb_wait = options.gdb_wait;
  live.trace = trace;
  live.firmware = options.firmware;
  live.record = options.record;
  live.history = history_options(options);
  live.web = options.web;
  int code = sim::live::run_live(board, live);
  const sim::Cycles traced = board.now() + (trace != nullptr ? trace->offset() : 0);
  if (!options.screenshot.empty() && !write_end_picture(board, options.screenshot)) {
    code = std::max(code, scenario::kExitUsage);
  }
  return close_trace(trace, traced, code);
}

}  // namespace app
