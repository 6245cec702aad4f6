#pragma once
// Small pieces shared by the chip model tests: running virtual time, a scripted RX waveform and
// an interrupt line recorder.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bus/device.hpp"
#include "bus/registers.hpp"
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

// Checks a model against its register table, with gtest expectations: every register answers
// firmware and debugger accesses as its entry says (read-only ones refuse writes and keep their
// value, unmodelled and write-only ones are noted, a read with an effect is refused to a
// debugger), and every word of the table's span that no entry holds is reported as the table
// says. `reports` is the model's (its source and base).
inline void expect_model_follows_table(Device& model, const RegisterReports& reports,
                                       Diagnostics& diag) {
  const RegisterTable& table = reports.table();
  const std::uint32_t copy_span = table.copies > 1 ? table.copy_stride : table.span();
  for (std::uint32_t offset = 0; offset < table.copies * copy_span; offset += 4) {
    const RegisterAt at = locate(table, offset);
    const std::string where = reports.describe(at);
    SCOPED_TRACE(where);
    std::uint32_t before = 0;
    std::string why;
    const bool shown = model.debug_read(offset, before, why);
    EXPECT_EQ(shown, reports.debug_readable(offset, why)) << why;

    diag.clear();
    model.read(offset, 4);
    if (at.readable()) {
      EXPECT_FALSE(diag.has_misuse()) << "a read of a register the model answers is no misuse";
    } else {
      ASSERT_FALSE(diag.reports().empty()) << "a refused read is reported";
      EXPECT_EQ(diag.reports()[0].message.rfind("read of ", 0), 0u);
      EXPECT_NE(diag.reports()[0].message.find(hex(reports.base() + offset)), std::string::npos)
          << diag.reports()[0].message;
    }
    if (!at.writable()) {
      diag.clear();
      model.write(offset, 0xFFFF'FFFFu, 4);
      ASSERT_FALSE(diag.reports().empty()) << "a refused write is reported";
      const Report& r = diag.reports()[0];
      EXPECT_EQ(r.message.rfind("write of 0xffffffff to ", 0), 0u) << r.message;
      EXPECT_EQ(r.kind == Report::Kind::kMisuse,
                at.reg == nullptr ? offset % copy_span >= table.unknown_below : at.reg->modelled)
          << r.message;
      std::uint32_t after = 0;
      if (shown && model.debug_read(offset, after, why)) {
        EXPECT_EQ(after, before) << "a refused write changes nothing";
      }
    }
    if (at.readable() && at.reg->read == ReadEffect::kNone && at.reg->stable != Stable::kAsk) {
      EXPECT_EQ(model.stable_until(offset, 4),
                at.reg->stable == Stable::kUntilWritten ? kNever : Cycles{0});
    }
  }
}

}  // namespace sim::test
