// Exception timing as the Cortex-M0 takes exceptions: load and store multiples abandoned for a
// pending interrupt and restarted after it, tail-chaining at an exception return, and late
// arrival of a higher-priority exception during the stacking of another. Times are measured as
// an image would measure them: each handler's second instruction reads a probe device, which
// notes the cycle of the read.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core_harness.hpp"

namespace sim::test {
namespace {

constexpr std::uint16_t kSelfLoop = 0xe7fe;  // b .
constexpr std::uint16_t kNop = 0x46c0;
constexpr std::uint16_t kBxLr = 0x4770;
constexpr std::uint16_t kSvc = 0xdf00;  // svc #0
constexpr std::uint32_t kProbe = 0x40000000;
constexpr std::uint32_t kIsr0 = 0x300;
constexpr std::uint32_t kIsr1 = 0x340;
constexpr std::uint32_t kIsr2 = 0x380;
constexpr std::uint32_t kUnreached = 0x7000;  // a breakpoint here puts the core in its debug loop
constexpr unsigned kPendSv = 14;
constexpr unsigned kSysTick = 15;
constexpr std::uint32_t kPendSvSet = 1u << 28;
constexpr std::uint32_t kPendStSet = 1u << 26;

// The model's figures (cycles): entry and return as the core has always taken them, and the
// chained entry and late arrival the Cortex-M0 does.
constexpr Cycles kEntry = 16;
constexpr Cycles kReturn = 16;
constexpr Cycles kTailChain = 8;
constexpr Cycles kLateWindow = 8;  // the stacking: arrivals up to 8 cycles into an entry
// A probe handler's first two instructions (ldr literal, ldr from the probe): its read happens
// this many cycles after the handler starts, and its BX LR starts one cycle after that.
constexpr Cycles kProbeRead = 3;
constexpr Cycles kProbeBx = 4;

// Records every read with the cycle of its data phase; answers the offset.
class Probe final : public Device {
 public:
  struct Read {
    std::uint32_t offset;
    Cycles at;
  };
  explicit Probe(const Scheduler& scheduler) : scheduler_(scheduler) {}
  std::uint32_t read(std::uint32_t offset, unsigned) override {
    reads.push_back({offset, scheduler_.now()});
    return offset;
  }
  void write(std::uint32_t, std::uint32_t, unsigned) override {}
  std::vector<Read> reads;

 private:
  const Scheduler& scheduler_;
};

// Events of the tests: kind < 32 pulses that interrupt line (the NVIC keeps it pending), kind
// kSysTick pends SysTick through ICSR.
class Pender final : public EventTarget {
 public:
  explicit Pender(Cpu& cpu) : cpu_(cpu) {}
  void on_event(std::uint32_t kind) override {
    if (kind == kSysTick) {
      cpu_.debug_write(0xE000ED04, kPendStSet);
    } else {
      cpu_.set_irq(kind, true);
      cpu_.set_irq(kind, false);
    }
  }

 private:
  Cpu& cpu_;
};

// Records the start of every instruction retired and every entry and return, in order.
class Trace final : public TraceObserver {
 public:
  struct Event {
    char what;  // 'i' instruction, 'e' entry, 'r' return
    std::uint32_t pc;
    Cycles start;
    unsigned cycles;
  };
  void retired(std::uint32_t pc, Cycles start, unsigned cycles, std::uint32_t) override {
    events.push_back({'i', pc, start, cycles});
  }
  void exception_entered(unsigned number, Cycles, std::uint32_t, std::uint32_t handler,
                         Cycles start, unsigned cycles) override {
    events.push_back({'e', handler, start, cycles});
    numbers.push_back(number);
  }
  void exception_returned(unsigned, std::uint32_t return_address, bool) override {
    events.push_back({'r', return_address, 0, 0});
  }
  void slept(std::uint32_t, Cycles, Cycles) override {}
  // The start of the first instruction retired at `pc` from `from` on.
  std::optional<Cycles> first_at(std::uint32_t pc, Cycles from = 0) const {
    for (const Event& e : events) {
      if (e.what == 'i' && e.pc == pc && e.start >= from) {
        return e.start;
      }
    }
    return std::nullopt;
  }
  std::vector<Event> events;
  std::vector<unsigned> numbers;
};

class ExceptionTimingTest : public CoreTest {
 protected:
  ExceptionTimingTest() {
    bus.add_device("probe", kProbe, 0x100, &probe);
    scheduler.bind(Cpu::kEventSlots, &pender);
  }

  // Interrupt line `irq` at priority level 0-3, enabled.
  void enable(unsigned irq, unsigned level) {
    const std::uint32_t reg = kIpr0 + 4 * (irq / 4);
    const unsigned shift = 8 * (irq % 4);
    write_scs(reg, (read_scs(reg) & ~(0xFFu << shift)) | (level << 6) << shift);
    write_scs(kIser, 1u << irq);
  }
  // A handler for exception `number` at `at` that reads the probe at offset 4 * number as its
  // second instruction and returns: ldr r0, [pc, #4]; ldr r0, [r0]; bx lr; nop; the address.
  void probe_handler(unsigned number, std::uint32_t at) {
    const std::uint32_t address = kProbe + 4 * number;
    handler(number, at,
            {0x4801, 0x6800, kBxLr, kNop, static_cast<std::uint16_t>(address),
             static_cast<std::uint16_t>(address >> 16)});
  }
  // When the handler of exception `number` started, by its probe read; nullopt if it did not
  // run. `nth` counts its runs from 0.
  std::optional<Cycles> handler_start(unsigned number, unsigned nth = 0) const {
    for (const Probe::Read& r : probe.reads) {
      if (r.offset == 4 * number && nth-- == 0) {
        return r.at - kProbeRead;
      }
    }
    return std::nullopt;
  }
  // The exceptions whose handlers ran, in order.
  std::vector<unsigned> handler_order() const {
    std::vector<unsigned> order;
    for (const Probe::Read& r : probe.reads) {
      if (r.offset < 0x80) {
        order.push_back(r.offset / 4);
      }
    }
    return order;
  }
  void pend_at(unsigned kind, Cycles at) { scheduler.schedule(Cpu::kEventSlots, kind, at); }

  Probe probe{scheduler};
  Pender pender{cpu};
};

// ---- load and store multiples abandoned and restarted

// One load or store multiple, run from cycle 0 as the first instruction: its transfers' data
// phases fall on cycles 1 to `transfers`.
struct Multiple {
  std::string text;
  std::uint16_t encoding;
  unsigned transfers;
  bool pops_pc = false;
};

std::uint16_t low_list(unsigned n) { return static_cast<std::uint16_t>((1u << n) - 1); }

std::vector<Multiple> multiples() {
  static const char* const kLow[] = {"r0",    "r0-r1", "r0-r2", "r0-r3",
                                     "r0-r4", "r0-r5", "r0-r6", "r0-r7"};
  static const char* const kFromR1[] = {"r1", "r1-r2", "r1-r3", "r1-r4", "r1-r5", "r1-r6", "r1-r7"};
  std::vector<Multiple> cases;
  const auto add = [&](std::string text, int encoding, unsigned transfers, bool pc) {
    cases.push_back({std::move(text), static_cast<std::uint16_t>(encoding), transfers, pc});
  };
  for (unsigned n = 1; n <= 7; ++n) {
    const auto list = static_cast<std::uint16_t>(low_list(n) << 1);
    add(std::string("ldmia r0!, {") + kFromR1[n - 1] + "}", 0xc800 | list, n, false);
    add(std::string("stmia r0!, {") + kFromR1[n - 1] + "}", 0xc000 | list, n, false);
  }
  for (unsigned n = 1; n <= 8; ++n) {
    add(std::string("push {") + kLow[n - 1] + "}", 0xb400 | low_list(n), n, false);
    add(std::string("pop {") + kLow[n - 1] + "}", 0xbc00 | low_list(n), n, false);
    add(std::string("push {") + kLow[n - 1] + ", lr}", 0xb500 | low_list(n), n + 1, false);
    add(std::string("pop {") + kLow[n - 1] + ", pc}", 0xbd00 | low_list(n), n + 1, true);
  }
  add("pop {pc}", 0xbd00, 1, true);
  add("push {lr}", 0xb500, 1, false);
  return cases;
}

// What a multiple leaves: registers, SP, PC, and the words of its data block and of the stack
// block it pushed or popped.
struct After {
  std::array<std::uint32_t, 16> r{};
  std::vector<std::uint32_t> data;
  std::vector<std::uint32_t> stack;
  std::optional<Cycles> handler;
  std::size_t handler_runs = 0;
};

constexpr std::uint32_t kStackBlock = kStackTop - 0x100;  // SP before the multiple
constexpr std::uint32_t kAfterMultiple = kCode + 2;       // where the thread goes on: b .

class MultipleTest : public ExceptionTimingTest {
 protected:
  // Runs `m` from cycle 0 with IRQ0 (the probe handler) pending at `arrival` (none: nullopt),
  // with a breakpoint set (the debug loop) or not, for 400 cycles.
  After run(const Multiple& m, std::optional<Cycles> arrival, bool debug) {
    probe.reads.clear();
    for (std::uint32_t a = kStackBlock - 0x80; a < kStackBlock + 0x40; a += 4) {
      set_word(a, 0);
    }
    for (unsigned i = 0; i < 16; ++i) {
      set_word(kData + 4 * i, 0xD0000000u + i);
      set_word(kStackBlock + 4 * i, 0x50000000u + i);  // what a POP takes
    }
    if (m.pops_pc) {
      set_word(kStackBlock + 4 * (m.transfers - 1), kAfterMultiple | 1);
    }
    probe_handler(16, kIsr0);
    program({m.encoding, kSelfLoop});
    scheduler.set_now(0);
    for (unsigned i = 1; i < 13; ++i) {
      cpu.set_reg(i, 0x1000u * i + i);
    }
    cpu.set_reg(0, kData);
    cpu.set_reg(13, kStackBlock);
    cpu.set_reg(14, 0xAAAA0001u);
    enable(0, 0);
    if (arrival) {
      pend_at(0, *arrival);
    }
    if (debug) {
      cpu.add_breakpoint(kUnreached);
    }
    cpu.run(400);
    cpu.remove_breakpoint(kUnreached);
    After after;
    for (unsigned i = 0; i < 16; ++i) {
      after.r[i] = cpu.reg(i);
    }
    // Below the block a PUSH wrote the abandoned run leaves the handler's frame behind, which
    // is free stack; the block itself and what lies above it must match.
    for (unsigned i = 0; i < 10; ++i) {
      after.data.push_back(word(kData + 4 * i));
      after.stack.push_back(word(kStackBlock + 4 * i));
    }
    for (std::uint32_t a = std::min(after.r[13], kStackBlock); a < kStackBlock; a += 4) {
      after.stack.push_back(word(a));
    }
    after.handler = handler_start(16);
    for (const Probe::Read& r : probe.reads) {
      after.handler_runs += r.offset == 4 * 16 ? 1 : 0;
    }
    return after;
  }
};

TEST_F(MultipleTest, TheCasesSayWhatTheirEncodingsAre) {
  std::vector<Multiple> cases = multiples();
  expect_encodings(cases);
}

// The handler starts 16 cycles after the request whatever cycle of a load or store multiple it
// falls on, as during a stream of one-cycle instructions: the multiple is abandoned at once.
TEST_F(MultipleTest, AnInterruptIsEnteredAtAFixedLatencyWhateverMultipleIsInFlight) {
  for (const bool debug : {false, true}) {
    for (const Multiple& m : multiples()) {
      // Arrivals before the multiple, on each of its transfers, and as it ends (a POP into PC
      // ends with its branch, which is not abandoned).
      const Cycles last = m.pops_pc ? m.transfers : m.transfers + 1;
      for (Cycles arrival = 0; arrival <= last; ++arrival) {
        const After after = run(m, arrival, debug);
        ASSERT_TRUE(after.handler.has_value()) << m.text;
        EXPECT_EQ(*after.handler, arrival + kEntry)
            << m.text << ", request at cycle " << arrival << (debug ? " (debug loop)" : "");
      }
    }
  }
}

// After the handler the multiple runs again from its start: registers, SP, PC and memory end as
// they end without the interrupt, whichever transfer it was abandoned at.
TEST_F(MultipleTest, AnAbandonedMultipleRestartsAndLeavesRegistersAndMemoryAsWithoutTheInterrupt) {
  for (const bool debug : {false, true}) {
    for (const Multiple& m : multiples()) {
      const After plain = run(m, std::nullopt, debug);
      ASSERT_EQ(plain.handler_runs, 0u);
      for (Cycles arrival = 1; arrival <= m.transfers; ++arrival) {
        const After after = run(m, arrival, debug);
        const std::string what = std::string(m.text) + ", request at cycle " +
                                 std::to_string(arrival) + (debug ? " (debug loop)" : "");
        EXPECT_EQ(after.handler_runs, 1u) << what;
        EXPECT_EQ(after.r, plain.r) << what;
        EXPECT_EQ(after.data, plain.data) << what;
        EXPECT_EQ(after.stack, plain.stack) << what;
        EXPECT_EQ(after.r[15], kAfterMultiple) << what;
      }
    }
  }
}

// The transfers made before the interrupt stay made, each at its cycle, and the restart makes
// them all again: a device read by an abandoned LDM sees the reads twice.
TEST_F(MultipleTest, TheTransfersBeforeTheAbandonStayMadeAndTheRestartMakesThemAgain) {
  for (const bool debug : {false, true}) {
    probe.reads.clear();
    probe_handler(16, kIsr0);
    program({0xc87c, kSelfLoop});  // ldmia r0!, {r2-r6}
    scheduler.set_now(0);
    cpu.set_reg(0, kProbe + 0x80);
    enable(0, 0);
    pend_at(0, 3);
    if (debug) {
      cpu.add_breakpoint(kUnreached);
    }
    cpu.run(200);
    cpu.remove_breakpoint(kUnreached);
    std::vector<std::uint32_t> offsets;
    std::vector<Cycles> times;
    for (const Probe::Read& r : probe.reads) {
      offsets.push_back(r.offset);
      times.push_back(r.at);
    }
    const std::vector<std::uint32_t> expected_offsets = {0x80, 0x84, 0x40, 0x80,
                                                         0x84, 0x88, 0x8C, 0x90};
    EXPECT_EQ(offsets, expected_offsets) << (debug ? "debug loop" : "");
    ASSERT_EQ(times.size(), 8u);
    EXPECT_EQ(times[0], 1u);
    EXPECT_EQ(times[1], 2u);
    EXPECT_EQ(times[2], 3 + kEntry + kProbeRead);
    // The return (16) after the handler's BX LR, then the five reads at 1 to 5 after the LDM's
    // restart.
    const Cycles restart = 3 + kEntry + kProbeBx + kReturn;
    for (unsigned k = 0; k < 5; ++k) {
      EXPECT_EQ(times[3 + k], restart + 1 + k) << "read " << k << " of the restart";
    }
    EXPECT_EQ(cpu.reg(0), kProbe + 0x94);
    EXPECT_EQ(cpu.reg(6), 0x90u);
  }
}

// An exception that is not taken at once (equal priority to the active one) leaves the multiple
// to complete: only an exception that preempts abandons it.
TEST_F(MultipleTest, AnExceptionThatCannotPreemptLeavesTheMultipleToComplete) {
  probe_handler(16, kIsr0);
  // PendSV's handler: ldmia r4!, {r0-r3}; then the probe handler's body.
  handler(kPendSv, kIsr1, {0xcc0f, 0x4801, 0x6800, kBxLr, 4 * kPendSv, 0x4000});
  program({kNop, kSelfLoop});
  write_scs(kShpr3, 0x00400000);  // PendSV at level 1
  enable(0, 1);
  cpu.set_reg(4, kData);
  write_scs(kIcsr, kPendSvSet);
  pend_at(0, kEntry + 3);  // during PendSV's LDM
  cpu.run(300);
  const std::vector<unsigned> order = {kPendSv, 16};
  EXPECT_EQ(handler_order(), order);
  EXPECT_EQ(cpu.reg(4), kData + 16) << "the LDM completed once";
}

// ---- tail-chaining

// SVCall's handler pends PendSV (the same priority) and returns with `returning`: PendSV is
// entered at the return without unstacking and stacking the frame again.
struct Chain {
  const char* name;
  std::vector<std::uint16_t> svc_handler;
  std::uint32_t returning_pc;
  Cycles chain;  // from the start of the returning instruction to PendSV's first instruction
};

std::vector<Chain> chains() {
  return {
      // ldr r0, [pc, #8]; ldr r1, [pc, #12]; str r1, [r0]; bx lr; nop; nop; ICSR; PENDSVSET
      {"bx lr",
       {0x4802, 0x4903, 0x6001, kBxLr, kNop, kNop, 0xED04, 0xE000, 0x0000, 0x1000},
       kIsr0 + 6,
       kTailChain},
      // push {r4, lr}; ldr r0, [pc, #8]; ldr r1, [pc, #8]; str r1, [r0]; mov lr, r0;
      // pop {r4, pc}: LR no longer holds the EXC_RETURN when the POP returns
      {"pop {r4, pc}",
       {0xb510, 0x4802, 0x4902, 0x6001, 0x4686, 0xbd10, 0xED04, 0xE000, 0x0000, 0x1000},
       kIsr0 + 10,
       kTailChain + 1},
  };
}

class TailChainTest : public ExceptionTimingTest {
 protected:
  // Thread code: svc; ldr r1, [r7] (the probe at 0x80: thread resumes); b .
  void set_up(const Chain& c) {
    place({c.svc_handler.begin(), c.svc_handler.end()}, kIsr0);
    set_vector(11, kIsr0 | 1);
    probe_handler(kPendSv, kIsr1);
    program({kSvc, 0x6839, kSelfLoop});
    cpu.set_reg(7, kProbe + 0x80);
    cpu.set_reg(4, 0x44);
  }
  void place(const std::vector<std::uint16_t>& code, std::uint32_t at) {
    for (std::uint16_t hw : code) {
      ASSERT_TRUE(bus.poke(at, 2, hw));
      at += 2;
    }
  }
  std::optional<Cycles> thread_resumed() const {
    for (const Probe::Read& r : probe.reads) {
      if (r.offset == 0x80) {
        return r.at - 1;
      }
    }
    return std::nullopt;
  }
};

TEST_F(TailChainTest, APendingExceptionIsEnteredAtTheReturnWithoutUnstackingAndStacking) {
  for (const Chain& c : chains()) {
    set_up(c);
    Trace trace;
    cpu.set_execution_observer(&trace);
    cpu.run(300);
    cpu.set_execution_observer(nullptr);
    const std::optional<Cycles> returning = trace.first_at(c.returning_pc);
    const std::optional<Cycles> pendsv = trace.first_at(kIsr1);
    ASSERT_TRUE(returning && pendsv) << c.name;
    EXPECT_EQ(*pendsv - *returning, c.chain) << c.name;
    // Nothing ran in thread mode between the two handlers.
    for (const Trace::Event& e : trace.events) {
      if (e.what == 'i' && e.start > *returning && e.start < *pendsv) {
        ADD_FAILURE() << c.name << ": instruction at 0x" << std::hex << e.pc << " in between";
      }
    }
    const std::vector<unsigned> entered = {11, kPendSv};
    EXPECT_EQ(trace.numbers, entered) << c.name << ": each entered once";
    // The frame stays: PendSV returns to the thread with its registers and stack.
    EXPECT_EQ(cpu.reg(13), kStackTop) << c.name;
    EXPECT_EQ(cpu.reg(4), 0x44u) << c.name;
    EXPECT_EQ(cpu.reg(15), kCode + 4) << c.name;
    EXPECT_EQ(cpu.exception_number(), 0u) << c.name;
    const std::optional<Cycles> resumed = thread_resumed();
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(*resumed, *pendsv + kProbeBx + kReturn) << c.name;

    // The same without the debug loop.
    const Cycles with_trace = *resumed;
    probe.reads.clear();
    set_up(c);
    scheduler.set_now(0);
    cpu.run(300);
    ASSERT_TRUE(thread_resumed().has_value());
    EXPECT_EQ(*thread_resumed(), with_trace) << c.name << " (no debug loop)";
    scheduler.set_now(0);
    probe.reads.clear();
  }
}

TEST_F(TailChainTest, TheChainedHandlerSeesTheExcReturnOfTheFrameItInherits) {
  for (const Chain& c : chains()) {
    // SVCall pends PendSV; PendSV: mov r0, lr; bx lr.
    scheduler.set_now(0);
    set_up(c);
    handler(kPendSv, kIsr1, {0x4670, kBxLr});
    cpu.add_breakpoint(kIsr1);
    ASSERT_EQ(cpu.run(300), CpuStop::kBreakpoint) << c.name;
    cpu.remove_breakpoint(kIsr1);
    EXPECT_EQ(cpu.reg(14), 0xFFFFFFF9u) << c.name;
    EXPECT_EQ(cpu.exception_number(), kPendSv) << c.name;
    EXPECT_EQ(cpu.reg(13), kStackTop - 32) << c.name << ": the SVC's frame is still on the stack";
    EXPECT_EQ(read_scs(kIcsr) & 0x1FF, kPendSv) << c.name << ": VECTACTIVE";
    cpu.run(400);
    EXPECT_EQ(cpu.reg(15), kCode + 4) << c.name << ": PendSV returned to the thread";
    EXPECT_EQ(cpu.reg(13), kStackTop) << c.name;
  }
}

// ---- late arrival

// IRQ5 (level 1) is requested at cycle 10 while the thread runs no-ops; a second exception comes
// `after` cycles later. A higher-priority one that comes during the stacking is taken on the
// same frame, its handler starting when IRQ5's would have; IRQ5 follows by a tail-chain.
struct Late {
  unsigned number;  // the second exception: SysTick or IRQ6
  unsigned level;
  Cycles after;
};

class LateArrivalTest : public ExceptionTimingTest {
 protected:
  void SetUp() override {
    probe_handler(16 + 5, kIsr0);
    probe_handler(kSysTick, kIsr1);
    probe_handler(16 + 6, kIsr2);
    std::vector<std::uint16_t> nops(60, kNop);
    nops.push_back(kSelfLoop);
    for (std::size_t i = 0; i < nops.size(); ++i) {
      ASSERT_TRUE(bus.poke(kCode + 2 * static_cast<std::uint32_t>(i), 2, nops[i]));
    }
    program({kNop});
    enable(5, 1);
  }
};

TEST_F(LateArrivalTest,
       AHigherPriorityExceptionArrivingDuringTheStackingIsTakenFirstOnTheSameFrame) {
  constexpr Cycles kFirst = 10;
  const std::vector<Late> cases = {
      {kSysTick, 0, 0},           {kSysTick, 0, 1},
      {kSysTick, 0, 2},           {kSysTick, 0, 5},
      {kSysTick, 0, kLateWindow}, {kSysTick, 0, kLateWindow + 1},
      {kSysTick, 0, 15},          {16 + 6, 0, 2},
      {16 + 6, 0, kLateWindow},   {16 + 6, 0, kLateWindow + 1},
  };
  for (const bool debug : {false, true}) {
    for (const Late& l : cases) {
      SetUp();
      scheduler.set_now(0);
      probe.reads.clear();
      if (l.number == kSysTick) {
        write_scs(kShpr3, l.level << 30);
      } else {
        enable(l.number - 16, l.level);
      }
      pend_at(5, kFirst);
      pend_at(l.number == kSysTick ? kSysTick : l.number - 16, kFirst + l.after);
      if (debug) {
        cpu.add_breakpoint(kUnreached);
      }
      cpu.run(400);
      cpu.remove_breakpoint(kUnreached);
      const std::string what = "exception " + std::to_string(l.number) + " " +
                               std::to_string(l.after) + " cycles after IRQ5" +
                               (debug ? " (debug loop)" : "");
      const std::vector<unsigned> order = {l.number, 16 + 5};
      EXPECT_EQ(handler_order(), order) << what;
      const std::optional<Cycles> second = handler_start(l.number);
      const std::optional<Cycles> first = handler_start(16 + 5);
      ASSERT_TRUE(first && second) << what;
      if (l.after == 0) {
        // Both pending at once: the higher one first, IRQ5 chained at its return.
        EXPECT_EQ(*second, kFirst + kEntry) << what;
        EXPECT_EQ(*first, *second + kProbeBx + kTailChain) << what;
      } else if (l.after <= kLateWindow) {
        EXPECT_EQ(*second, kFirst + kEntry) << what << ": late arrival";
        EXPECT_EQ(*first, *second + kProbeBx + kTailChain) << what << ": IRQ5 chained";
      } else {
        // After the stacking: IRQ5's entry completes and the second preempts at its first
        // instruction; its return goes back into IRQ5's handler.
        EXPECT_EQ(*second, kFirst + kEntry + kEntry) << what << ": preemption";
        EXPECT_EQ(*first, *second + kProbeBx + kReturn) << what;
      }
      EXPECT_EQ(cpu.reg(13), kStackTop) << what;
      EXPECT_EQ(cpu.exception_number(), 0u) << what;
    }
  }
}

TEST_F(LateArrivalTest, AnExceptionOfEqualPriorityArrivingDuringTheStackingWaitsItsTurn) {
  enable(6, 1);
  pend_at(5, 10);
  pend_at(6, 12);
  cpu.run(400);
  const std::vector<unsigned> order = {16 + 5, 16 + 6};
  EXPECT_EQ(handler_order(), order);
  ASSERT_TRUE(handler_start(16 + 5) && handler_start(16 + 6));
  EXPECT_EQ(*handler_start(16 + 5), 10 + kEntry);
  EXPECT_EQ(*handler_start(16 + 6), *handler_start(16 + 5) + kProbeBx + kTailChain);
}

// ---- events during a skip

// Wakes every `period` cycles and does nothing a pass can see.
class Ticker final : public EventTarget {
 public:
  Ticker(Scheduler& scheduler, std::uint32_t slot, Cycles period)
      : scheduler_(scheduler), slot_(slot), period_(period) {
    scheduler_.bind(slot_, this);
  }
  void start(Cycles at) { scheduler_.schedule(slot_, 0, at); }
  void on_event(std::uint32_t) override {
    ++ticks;
    scheduler_.schedule(slot_, 0, scheduler_.now() + period_);
  }
  std::uint64_t ticks = 0;

 private:
  Scheduler& scheduler_;
  std::uint32_t slot_;
  Cycles period_;
};

// An idle loop with a push and a pop skipped while a model wakes every 53 cycles and changes
// nothing the pass reads: those events run at their cycles as the skip goes on. An interrupt
// requested at any cycle of a pass ends the skip and is entered where it is without skipping:
// at an instruction's end, or abandoning the push or pop whose transfer it comes at.
TEST_F(ExceptionTimingTest, EventsThatRaiseNoInterruptRunAsTheSkipGoesOnAndOneThatDoesEndsIt) {
  struct Ending {
    std::optional<Cycles> handler;
    std::uint64_t instructions;
    Cycles now;
    std::uint64_t ticks;
    std::uint64_t crossed;
  };
  const auto run = [this](bool skipping, Cycles irq_at) {
    program({
        0xb430,  // head: push {r4, r5}
        0xbc30,  //       pop {r4, r5}
        0x1c09,  //       adds r1, r1, #0
        0xe7fb,  //       b head       (10 cycles a pass)
    });
    probe_handler(16, kIsr0);
    enable(0, 0);
    probe.reads.clear();
    cpu.set_skipping(skipping);
    Ticker ticker(scheduler, Cpu::kEventSlots + 1, 53);
    const Cycles start = scheduler.now();
    ticker.start(start + 7);
    pend_at(0, start + irq_at);
    const std::uint64_t instructions = cpu.instructions();
    const std::uint64_t crossed = cpu.skip_counts().crossed;
    for (Cycles slice = 1; slice <= 4; ++slice) {
      EXPECT_EQ(cpu.run(start + slice * 2'000), CpuStop::kLimit);
    }
    scheduler.cancel(Cpu::kEventSlots + 1, 0);
    const std::optional<Cycles> handler = handler_start(16);
    return Ending{handler ? std::optional<Cycles>(*handler - start) : std::nullopt,
                  cpu.instructions() - instructions, scheduler.now() - start, ticker.ticks,
                  cpu.skip_counts().crossed - crossed};
  };
  for (Cycles irq_at = 5'000; irq_at < 5'012; ++irq_at) {
    SCOPED_TRACE(irq_at);
    const Ending plain = run(false, irq_at);
    const Ending skipped = run(true, irq_at);
    ASSERT_TRUE(plain.handler.has_value());
    EXPECT_EQ(skipped.handler, plain.handler);
    EXPECT_EQ(skipped.instructions, plain.instructions);
    EXPECT_EQ(skipped.now, plain.now);
    EXPECT_EQ(skipped.ticks, plain.ticks);
    EXPECT_EQ(plain.crossed, 0u);
    EXPECT_GT(skipped.crossed, 100u);  // the ticks in the skips, nearly all of them
  }
}

}  // namespace
}  // namespace sim::test
