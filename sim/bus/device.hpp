#pragma once
// What the bus sees of a memory-mapped model, and where models report what they see.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "time/kept.hpp"
#include "time/scheduler.hpp"

namespace sim {

// "0x" and the value in hex, `digits` wide: how reports write addresses and register values.
inline std::string hex(std::uint32_t value, int digits = 8) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

// Passes of a loop that write a block (see Cpu). The core repeats such a pass without running it
// only when the block states that the pass left it as it was, but for time stamps that move along
// with the passes. The defaults take no part: a pass that writes the block is run.
class PassStatements {
 public:
  // A pass being recorded is about to write the block for the first time: the block keeps what
  // it holds now, and what it tells its observers from now on. False: it takes no part.
  virtual bool pass_begin() { return false; }
  // Whether the block holds what it held at pass_begin(), but for time stamps that moved by
  // exactly `period`: those move on with pass_shift().
  virtual bool pass_left_as_was(Cycles period) {
    (void)period;
    return false;
  }
  // Whether observers heard of anything since pass_begin() that pass_replay() would tell again.
  virtual bool pass_told_observers() const { return false; }
  // Tells the observers again what they heard at times [from, to) of the recorded pass, each
  // `shift` cycles later: what a repeat of the pass that many cycles on would have told them.
  virtual void pass_replay(Cycles shift, Cycles from, Cycles to) {
    (void)shift;
    (void)from;
    (void)to;
  }
  // Repeats of the pass took `delta` cycles: the time stamps that moved with the pass move on by
  // as much.
  virtual void pass_shift(Cycles delta) { (void)delta; }

 protected:
  ~PassStatements() = default;
};

// A memory-mapped register block. Offsets are relative to the block's base; size is 1, 2 or 4,
// and a written value holds only the bytes of that size.
// A block answers every offset inside its window: for registers the chip does not have it
// reports through Diagnostics and reads 0.
class Device : public PassStatements {
 public:
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  // A debugger's read of the 32-bit register at `offset` (a multiple of 4): its value, without
  // the side effects or reports of a firmware read. False, with the reason in `why`, when the
  // read would change the chip (a FIFO pop) or there is no register to show there.
  virtual bool debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) {
    (void)offset;
    (void)value;
    why = "this block does not show its registers to a debugger";
    return false;
  }
  // Until when a firmware read of `size` bytes at `offset` made now would return what it returns
  // now and change nothing: kNever for a register that only writes and scheduled events change,
  // the cycle at which it changes by itself (a flag that falls when a time is up), or 0 (the
  // default) for a read with a side effect or a value that moves with time. The core skips the
  // passes of a loop that polls such registers up to then (see Cpu).
  virtual Cycles stable_until(std::uint32_t offset, unsigned size) const {
    (void)offset;
    (void)size;
    return 0;
  }
  // A register word the core may read straight from the model: a firmware word read at
  // `offset` made at a cycle t with *from <= t < *until does nothing but answer *value. The
  // pointers stay valid as long as the model and its wiring; a caller takes them again after the
  // wiring may have changed (the core: at the start of each run). None (the default) where a
  // read must go through read().
  struct DirectRead {
    const std::uint32_t* value = nullptr;
    const Cycles* from = nullptr;
    const Cycles* until = nullptr;
  };
  virtual DirectRead direct_read(std::uint32_t offset) {
    (void)offset;
    return {};
  }
  // The bounds of a direct read that always holds, and of one that never does.
  static constexpr Cycles kAlways[2] = {0, kNever};
  static constexpr Cycles kNowhere[2] = {kNever, 0};

  // ---- Passes of a loop that write the block: the statements of PassStatements, and
  // until when the write just made, made again at a later time in the state it found, would do
  // the same: kNever where it does not depend on the time, 0 where it cannot tell.
  virtual Cycles written_stable_until() const { return 0; }

 protected:
  ~Device() = default;
};

// An interrupt controller input: models drive their request lines through this.
class IrqSink {
 public:
  virtual void set_irq(unsigned line, bool level) = 0;

 protected:
  ~IrqSink() = default;
};

// One interrupt request line as the board wires it: which controller input a model's IRQ output
// drives. A model only sets its level; where it goes is the board's.
class IrqLine {
 public:
  IrqLine() = default;
  IrqLine(IrqSink* sink, unsigned line) : sink_(sink), line_(line) {}
  void set(bool level) const {
    if (sink_ != nullptr) {
      sink_->set_irq(line_, level);
    }
  }
  unsigned line() const { return line_; }

 private:
  Kept<IrqSink*> sink_ = nullptr;
  unsigned line_ = 0;
};

// One finding of a model, stamped with virtual time and the program counter.
struct Report {
  enum class Kind { kMisuse, kNote };
  Kind kind;
  Cycles at;
  std::uint32_t pc;
  std::string source;  // the model, e.g. "lcd", "scb0"
  std::string message;
  std::string symbol = {};  // of a misuse: the function and offset holding pc, or ""
};

// Names code addresses for reports: "encoder_update+0x1c", "" where no function holds one.
class CodeSymbols {
 public:
  virtual std::string symbol_of(std::uint32_t address) const = 0;

 protected:
  ~CodeSymbols() = default;
};

// Told when a model reports misuse, so a run can stop right after the access that made it.
class MisuseListener {
 public:
  virtual void misuse_reported() = 0;

 protected:
  ~MisuseListener() = default;
};

// Collects findings. A misuse (the firmware used the hardware against its rules) is a failure
// of the run and is printed at once; a note (something the model does not model) is kept.
class Diagnostics {
 public:
  // The board points these at its scheduler and at the core's current-instruction address.
  void bind(const Scheduler* scheduler, const std::uint32_t* pc,
            const CodeSymbols* symbols = nullptr) {
    scheduler_ = scheduler;
    pc_ = pc;
    symbols_ = symbols;
  }
  void set_echo(bool echo) { echo_ = echo; }
  bool echo() const { return echo_; }
  void set_misuse_listener(MisuseListener* listener) { listener_ = listener; }

  void misuse(std::string_view source, std::string message) {
    add(Report::Kind::kMisuse, source, std::move(message));
  }
  void note(std::string_view source, std::string message) {
    add(Report::Kind::kNote, source, std::move(message));
  }

  const std::vector<Report>& reports() const { return reports_; }
  bool has_misuse() const { return misuses_ > 0; }
  std::size_t misuse_count() const { return misuses_; }
  void clear() {
    reports_.clear();
    misuses_ = 0;
  }

  static std::string format(const Report& r) {
    char head[96];
    std::snprintf(head, sizeof head, "%s at pc 0x%08x",
                  r.kind == Report::Kind::kMisuse ? "MISUSE" : "note", r.pc);
    std::string text = head;
    if (!r.symbol.empty()) {
      text += " (" + r.symbol + ")";
    }
    std::snprintf(head, sizeof head, ", t=%.6f s: ", seconds_from_cycles(r.at));
    return text + head + r.source + ": " + r.message;
  }

 private:
  void add(Report::Kind kind, std::string_view source, std::string message) {
    Report r{kind, scheduler_ ? scheduler_->now() : 0, pc_ ? *pc_ : 0, std::string(source),
             std::move(message)};
    if (kind == Report::Kind::kMisuse) {
      if (symbols_ != nullptr) {
        r.symbol = symbols_->symbol_of(r.pc);
      }
      ++misuses_;
      if (echo_) {
        std::fprintf(stderr, "%s\n", format(r).c_str());
      }
      if (listener_ != nullptr) {
        listener_->misuse_reported();
      }
    }
    // Notes repeat (a register polled in a loop); keep the first of each text only.
    if (kind == Report::Kind::kNote) {
      for (const Report& old : reports_) {
        if (old.kind == kind && old.source == r.source && old.message == r.message) {
          return;
        }
      }
    }
    reports_.push_back(std::move(r));
  }

  Kept<const Scheduler*> scheduler_ = nullptr;
  Kept<const std::uint32_t*> pc_ = nullptr;
  Kept<const CodeSymbols*> symbols_ = nullptr;
  bool echo_ = true;
  Kept<MisuseListener*> listener_ = nullptr;
  std::size_t misuses_ = 0;
  std::vector<Report> reports_;
};

}  // namespace sim
