#pragma once
// The firmware's figures from a recorded run: the SysTick handler from the tick to the return to
// thread mode, the receive handler per character, the main loop's passes, the worst interrupt
// latency, the CPU load outside the idle passes, and the latencies from a knob step and from a
// line's last stop bit to what the display shows. All from exception entries and returns and
// device events, in cycles of the 24 MHz clock.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "measure/recorder.hpp"

namespace sim::measure {

struct Spread {
  std::size_t count = 0;
  std::uint64_t min = 0;
  std::uint64_t median = 0;
  std::uint64_t max = 0;
};
Spread spread(std::vector<std::uint64_t> values);

struct Stats {
  std::uint64_t cycles = 0;
  Spread systick;    // tick (pending) to the end of the return
  Spread receive;    // entry to the end of the return, of entries that took a character
  Spread idle_pass;  // thread cycles
  Spread scan_pass;
  Spread display_pass;
  std::uint64_t worst_latency = 0;  // pending to entry
  unsigned worst_latency_exception = 0;
  std::optional<double> load;  // share of the cycles outside idle passes, from the first pass
  Spread knob_to_row;          // cycles
  Spread line_to_visible;
};

Stats stats(const Recorder& recorder);

// The figures as a table, one a line; `title` heads it.
void write_stats(const Stats& s, const std::string& title, std::ostream& out);

}  // namespace sim::measure
