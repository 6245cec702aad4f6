#pragma once
// Small pieces shared by the chip model tests: running virtual time, a scripted RX waveform and
// an interrupt line recorder.

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "bus/device.hpp"
#include "time/scheduler.hpp"

namespace sim::test {

// Runs the scheduler's events up to and including time `t` and leaves the clock at `t`.
inline void run_to(Scheduler& s, Cycles t) {
  while (s.next_time() <= t) {
    s.set_now(s.next_time());
    s.run_due();
  }
  s.set_now(t);
}

// Level changes of one line, played back as scheduler events.
class Waveform : public EventTarget {
 public:
  Waveform(Scheduler& s, std::uint32_t slot, std::function<void(bool)> sink)
      : s_(s), slot_(slot), sink_(std::move(sink)) {
    s_.bind(slot_, this);
  }

  void at(Cycles t, bool level) {
    edges_.push_back({t, level});
    if (edges_.size() == 1) {
      s_.schedule(slot_, 0, t);
    }
  }

  // An 8N1 frame whose start bit begins at `start`, at `baud`; answers the end of the stop bit.
  Cycles frame(Cycles start, std::uint8_t byte, double baud, int parity = -1) {
    const double bit = static_cast<double>(kCpuHz) / baud;
    std::vector<bool> bits{false};
    int ones = 0;
    for (int i = 0; i < 8; ++i) {
      bits.push_back(((byte >> i) & 1) != 0);
      ones += (byte >> i) & 1;
    }
    if (parity >= 0) {
      bits.push_back(((ones + parity) % 2) != 0);
    }
    bits.push_back(true);
    bool level = true;
    for (std::size_t i = 0; i < bits.size(); ++i) {
      if (bits[i] != level) {
        level = bits[i];
        at(start + static_cast<Cycles>(std::llround(static_cast<double>(i) * bit)), level);
      }
    }
    return start + static_cast<Cycles>(std::llround(static_cast<double>(bits.size()) * bit));
  }

  void on_event(std::uint32_t) override {
    const auto [t, level] = edges_.front();
    edges_.pop_front();
    sink_(level);
    if (!edges_.empty()) {
      s_.schedule(slot_, 0, edges_.front().first);
    }
  }

 private:
  Scheduler& s_;
  std::uint32_t slot_;
  std::function<void(bool)> sink_;
  std::deque<std::pair<Cycles, bool>> edges_;
};

class IrqRecorder : public IrqSink {
 public:
  void set_irq(unsigned line, bool level) override {
    changes.push_back({line, level});
    levels[line] = level;
  }
  bool levels[32] = {};
  std::vector<std::pair<unsigned, bool>> changes;
};

inline bool has_report(const Diagnostics& d, Report::Kind kind, const std::string& text) {
  for (const Report& r : d.reports()) {
    if (r.kind == kind && r.message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace sim::test
