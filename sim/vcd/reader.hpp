#pragma once
// Reads back a VCD file of one-bit signals (as the writer makes them): each signal's changes in
// time order. For tests and tools that check traces.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim::vcd {

struct Trace {
  struct Change {
    std::uint64_t time;  // in units of the timescale
    bool level;
  };
  std::string timescale;                               // e.g. "1ns"
  std::map<std::string, std::vector<Change>> signals;  // by name; first entry: initial value

  const std::vector<Change>& at(const std::string& name) const;
};

// Throws std::runtime_error "LINE: MESSAGE" on anything it cannot read.
Trace parse(std::string_view text);

}  // namespace sim::vcd
