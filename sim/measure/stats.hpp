#pragma once
// The firmware's figures from a recorded run: the SysTick handler from the tick to the return to
// thread mode, the receive handler per character, the main loop's passes, the worst interrupt
// latency, the CPU load outside the idle passes, the latencies from a knob step and from a
// line's last stop bit to what the display shows, and the stack's high-water mark. All from
// exception entries and returns and device events, in cycles of the 24 MHz clock.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "measure/execution_recorder.hpp"

namespace sim::measure {

struct Spread {
  std::size_t count = 0;
  std::uint64_t min = 0;
  std::uint64_t median = 0;
  std::uint64_t max = 0;
};
Spread spread(std::vector<std::uint64_t> values);

// Interrupt latency: from the cycle the interrupt became pending to the cycle its handler's first
// instruction begins. It holds the wait for the instruction under way to end, for a stretch with
// interrupts masked, and for a handler of the same or a higher priority to return, and the
// 16-cycle entry (stacking and vector fetch); so it is 16 cycles at the least.
inline constexpr const char* kLatencyDefinition =
    "from pending to the handler's first instruction, the 16-cycle entry included";
inline constexpr std::uint64_t kExceptionEntryCycles = 16;
std::uint64_t interrupt_latency(const ExecutionRecorder::ExceptionRun& run);
// Whether the run is of an interrupt (SysTick or an interrupt line), not a fault or SVC.
bool is_interrupt(const ExecutionRecorder::ExceptionRun& run);
// "SysTick", "serial receive" or "exception N".
std::string exception_name(unsigned number);

// The static worst-case stack depth of an image, from the size report's figures file beside it
// (trivane.size beside trivane.elf, written at each link); `why` says why there is none.
struct WorstCaseStack {
  std::optional<std::uint32_t> bytes;
  std::string why;
};
WorstCaseStack worst_case_stack(const std::string& image_path);

struct Stats {
  std::uint64_t cycles = 0;
  Spread systick;    // tick (pending) to the end of the return
  Spread receive;    // entry to the end of the return, of entries that took a character
  Spread idle_pass;  // thread cycles
  Spread scan_pass;
  Spread display_pass;
  std::uint64_t worst_latency = 0;  // interrupt_latency() of the interrupts, the worst
  unsigned worst_latency_exception = 0;
  std::uint32_t deepest_stack = 0;  // bytes, Board::stack_use's measure
  WorstCaseStack worst_case_stack;  // left empty by stats(): the caller knows the image
  std::optional<double> load;       // share of the cycles outside idle passes, from the first pass
  Spread knob_to_row;               // cycles
  Spread line_to_visible;
};

Stats stats(const ExecutionRecorder& recorder);

// The stack's high-water mark against the computed worst case, as write_stats prints it (the
// bytes right-aligned in `width` columns).
std::string stack_figure(const Stats& s, int width);

// The figures as a table, one a line; `title` heads it.
void write_stats(const Stats& s, const std::string& title, std::ostream& out);

}  // namespace sim::measure
