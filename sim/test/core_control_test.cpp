// Branches, special registers, hints, faulting encodings and the debugger's stops.

#include <vector>

#include "core_harness.hpp"

namespace sim::test {
namespace {

constexpr std::uint16_t kSelfLoop = 0xe7fe;  // b .
constexpr std::uint16_t kNop = 0x46c0;
constexpr std::uint32_t kHardFaultHandler = 0x400;

class CoreControlTest : public CoreTest {
 protected:
  void expect_fault(const std::string& what, std::uint32_t pc) {
    EXPECT_EQ(cpu.run(scheduler.now() + 1000), CpuStop::kFault);
    ASSERT_TRUE(cpu.last_fault().has_value());
    EXPECT_EQ(cpu.last_fault()->what, what);
    EXPECT_EQ(cpu.last_fault()->pc, pc);
    EXPECT_EQ(cpu.reg(15), kHardFaultHandler);
  }
};

TEST_F(CoreControlTest, ConditionalBranchesFollowTheFlagsAndTakeThreeCyclesWhenTaken) {
  struct Case {
    unsigned cond;
    unsigned taken_with;
    unsigned not_taken_with;
  };
  const std::vector<Case> cases = {
      {0, kZ, 0},        {1, 0, kZ},
      {2, kC, 0},        {3, 0, kC},
      {4, kN, 0},        {5, 0, kN},
      {6, kV, 0},        {7, 0, kV},
      {8, kC, kC | kZ},  {9, kZ | kC, kC},
      {10, kN | kV, kN}, {11, kV, kN | kV},
      {12, kN | kV, kZ}, {13, kZ | kN | kV, kN | kV},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE("condition " + std::to_string(t.cond));
    const auto forward = static_cast<std::uint16_t>(0xd000 | t.cond << 8 | 2);  // to pc + 4 + 4
    program({forward});
    set_flags(t.taken_with);
    EXPECT_EQ(step_cycles(), 3u);
    EXPECT_EQ(cpu.reg(15), kCode + 8);
    program({forward});
    set_flags(t.not_taken_with);
    EXPECT_EQ(step_cycles(), 1u);
    EXPECT_EQ(cpu.reg(15), kCode + 2);
  }
  program({0xd1fe});  // bne . (backwards by 4 from pc + 4)
  EXPECT_EQ(step_cycles(), 3u);
  EXPECT_EQ(cpu.reg(15), kCode);
}

TEST_F(CoreControlTest, BranchesAndCallsReachTheirTargetsInTheirCycles) {
  struct Case {
    const char* text;
    std::vector<std::uint16_t> code;
    std::uint32_t r1;
    Cycles cycles;
    std::uint32_t pc;
    std::uint32_t lr;  // 0: not checked
  };
  const std::vector<Case> cases = {
      {"b .", {kSelfLoop}, 0, 3, kCode, 0},
      {"b .+8 @ forward", {0xe002}, 0, 3, kCode + 8, 0},
      {"bl .+0x100 @ to 0x200", {0xf000, 0xf87e}, 0, 4, 0x200, kCode + 5},
      {"bl .-0xf0 @ backwards to 0x10", {0xf7ff, 0xff86}, 0, 4, 0x10, kCode + 5},
      {"bl .+0x6f00 @ far to 0x7000", {0xf006, 0xff7e}, 0, 4, 0x7000, kCode + 5},
      {"bx r1", {0x4708}, 0x201, 3, 0x200, 0},
      {"blx r1", {0x4788}, 0x301, 3, 0x300, kCode + 3},
      {"mov pc, r1 @ ignores bit 0", {0x468f}, 0x200, 3, 0x200, 0},
      {"add pc, r1", {0x448f}, 0x100, 3, kCode + 4 + 0x100, 0},
  };
  expect_encodings(cases);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.text);
    for (std::size_t i = 0; i < t.code.size(); ++i) {
      ASSERT_TRUE(bus.poke(kCode + 2 * static_cast<std::uint32_t>(i), 2, t.code[i]));
    }
    program({t.code[0]});
    cpu.set_reg(1, t.r1);
    EXPECT_EQ(step_cycles(), t.cycles);
    EXPECT_EQ(cpu.reg(15), t.pc);
    if (t.lr != 0) {
      EXPECT_EQ(cpu.reg(14), t.lr);
    }
  }
}

TEST_F(CoreControlTest, SpecialRegisterMovesTakeFourCyclesAndSwitchTheStack) {
  handler(3, kHardFaultHandler, {kSelfLoop});
  // msr psp, r0; movs r1, #2; msr control, r1; mrs r2, control; mrs r3, msp; mrs r4, apsr;
  // msr primask, r1 (bit 0 clear: no effect); mrs r5, ipsr
  program({0xf380, 0x8809, 0x2102, 0xf381, 0x8814, 0xf3ef, 0x8214, 0xf3ef, 0x8308, 0xf3ef, 0x8400,
           0xf381, 0x8810, 0xf3ef, 0x8505});
  cpu.set_reg(0, 0x20000403);
  EXPECT_EQ(step_cycles(), 4u);
  EXPECT_EQ(cpu.psp(), 0x20000400u) << "stack pointers are word aligned";
  step_cycles();
  EXPECT_EQ(step_cycles(), 4u);
  EXPECT_EQ(cpu.control(), 2u);
  EXPECT_EQ(cpu.reg(13), 0x20000400u) << "thread mode now runs on the PSP";
  EXPECT_EQ(cpu.msp(), kStackTop);
  step_cycles();
  EXPECT_EQ(cpu.reg(2), 2u);
  step_cycles();
  EXPECT_EQ(cpu.reg(3), kStackTop);
  set_flags(kN | kC);
  step_cycles();
  EXPECT_EQ(cpu.reg(4), 0xA0000000u);
  step_cycles();
  EXPECT_EQ(cpu.primask(), 0u);
  step_cycles();
  EXPECT_EQ(cpu.reg(5), 0u);
}

TEST_F(CoreControlTest, InterruptMaskBarriersAndHintsTakeTheirCycles) {
  struct Case {
    const char* text;
    std::vector<std::uint16_t> code;
    Cycles cycles;
  };
  const std::vector<Case> cases = {
      {"cpsid i", {0xb672}, 1},
      {"cpsie i", {0xb662}, 1},
      {".inst.n 0xbf00 @ the NOP hint (the assembler writes mov r8, r8)", {0xbf00}, 1},
      {"yield", {0xbf10}, 1},
      {"sev", {0xbf40}, 1},
      {"dmb", {0xf3bf, 0x8f5f}, 4},
      {"dsb", {0xf3bf, 0x8f4f}, 4},
      {"isb", {0xf3bf, 0x8f6f}, 4},
      {"mrs r0, primask", {0xf3ef, 0x8010}, 4},
  };
  expect_encodings(cases);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.text);
    for (std::size_t i = 0; i < t.code.size(); ++i) {
      ASSERT_TRUE(bus.poke(kCode + 2 * static_cast<std::uint32_t>(i), 2, t.code[i]));
    }
    program({t.code[0]});
    EXPECT_EQ(step_cycles(), t.cycles);
    EXPECT_EQ(cpu.reg(15), kCode + 2 * static_cast<std::uint32_t>(t.code.size()));
  }
  program({0xb672, 0xb662});
  step_cycles();
  EXPECT_EQ(cpu.primask(), 1u);
  step_cycles();
  EXPECT_EQ(cpu.primask(), 0u);
}

TEST_F(CoreControlTest, UndefinedAndUnpredictableEncodingsRaiseHardFault) {
  struct Case {
    const char* text;
    std::vector<std::uint16_t> code;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"udf #0", {0xde00}, "undefined instruction 0xde00"},
      {".cpu cortex-m3; cbz r0, .+4 @ Thumb-2", {0xb100}, "undefined instruction 0xb100"},
      {".inst.n 0xbf08 @ it eq, Thumb-2 (an IT block cannot end a case)",
       {0xbf08},
       "undefined instruction 0xbf08"},
      {".inst.n 0xba88 @ the REV group with op 2", {0xba88}, "undefined instruction 0xba88"},
      {".arch armv6; setend le", {0xb650}, "undefined instruction 0xb650"},
      {".cpu cortex-m3; udf.w #0", {0xf7f0, 0xa000}, "undefined instruction 0xf7f0 0xa000"},
      {".arch armv6; blx .+4 @ immediate, to ARM state",
       {0xf000, 0xe800},
       "undefined instruction 0xf000 0xe800"},
      {".inst.w 0xe9200003 @ stmdb r0!, {r0, r1}: a Thumb-2 load/store multiple",
       {0xe920, 0x0003},
       "undefined instruction 0xe920 0x0003"},
      {".inst.n 0xb400 @ push {}", {0xb400}, "unpredictable instruction 0xb400"},
      {".inst.n 0xbc00 @ pop {}", {0xbc00}, "unpredictable instruction 0xbc00"},
      {".inst.n 0xc800 @ ldmia r0!, {}", {0xc800}, "unpredictable instruction 0xc800"},
      {".inst.n 0x4508 @ cmp r0, r1 in the high form",
       {0x4508},
       "unpredictable instruction 0x4508"},
      {"add pc, pc", {0x44ff}, "unpredictable instruction 0x44ff"},
      {".inst.n 0x47f8 @ blx pc", {0x47f8}, "unpredictable instruction 0x47f8"},
      {".inst.n 0x4709 @ bx r1 with bit 0 set", {0x4709}, "unpredictable instruction 0x4709"},
      {"cpsie f @ the F bit", {0xb661}, "unpredictable instruction 0xb661"},
      {".inst.w 0xf38d8808 @ msr msp, sp",
       {0xf38d, 0x8808},
       "unpredictable instruction 0xf38d 0x8808"},
      {".inst.w 0xf3ef8f00 @ mrs pc, apsr",
       {0xf3ef, 0x8f00},
       "unpredictable instruction 0xf3ef 0x8f00"},
      {".inst.w 0xf3808804 @ msr to SYSm 4, no register, from r0",
       {0xf380, 0x8804},
       "unpredictable instruction 0xf380 0x8804"},
  };
  expect_encodings(cases);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.text);
    handler(3, kHardFaultHandler, {kSelfLoop});
    for (std::size_t i = 0; i < t.code.size(); ++i) {
      ASSERT_TRUE(bus.poke(kCode + 2 * static_cast<std::uint32_t>(i), 2, t.code[i]));
    }
    program({t.code[0]});
    expect_fault(t.what, kCode);
    EXPECT_EQ(word(cpu.reg(13) + 24), kCode);
  }
}

TEST_F(CoreControlTest, InterworkingBranchToAnEvenAddressFaultsAtTheTarget) {
  handler(3, kHardFaultHandler, {kSelfLoop});
  program({0x4708});  // bx r1
  cpu.set_reg(1, 0x200);
  expect_fault("instruction at 0x00000200 executed in ARM state (branch without bit 0)", 0x200);
  EXPECT_EQ(word(cpu.reg(13) + 24), 0x200u);
  EXPECT_EQ(word(cpu.reg(13) + 28) & (1u << 24), 0u) << "the stacked xPSR has T clear";
}

TEST_F(CoreControlTest, FetchingOutsideMemoryFaults) {
  handler(3, kHardFaultHandler, {kSelfLoop});
  program({0x4708});  // bx r1
  cpu.set_reg(1, 0x40000001);
  expect_fault("instruction fetch from 0x40000000, which is not memory", 0x40000000);
}

TEST_F(CoreControlTest, CodeRunsFromSramToo) {
  place({0x2007, 0x4770}, kSramBase + 0x200);  // movs r0, #7; bx lr
  program({0x4788, kSelfLoop});                // blx r1; b .
  cpu.set_reg(1, kSramBase + 0x201);
  cpu.run(20);
  EXPECT_EQ(cpu.reg(0), 7u);
  EXPECT_EQ(cpu.reg(15), kCode + 2);
}

TEST_F(CoreControlTest, RewritingFlashBetweenRunsIsSeenByTheDecoder) {
  program({0x2001, kSelfLoop});  // movs r0, #1
  cpu.run(10);
  EXPECT_EQ(cpu.reg(0), 1u);
  place({0x2002}, kCode);  // movs r0, #2
  cpu.reset();
  cpu.run(scheduler.now() + 10);
  EXPECT_EQ(cpu.reg(0), 2u);
}

TEST_F(CoreControlTest, BkptStopsBeforeItselfAndResumingStepsOverIt) {
  program({0x2001, 0xbe00, 0x2002, kSelfLoop});  // movs r0, #1; bkpt; movs r0, #2
  EXPECT_EQ(cpu.run(100), CpuStop::kBreakpoint);
  EXPECT_EQ(cpu.reg(15), kCode + 2);
  EXPECT_EQ(cpu.reg(0), 1u);
  EXPECT_EQ(cpu.run(100), CpuStop::kLimit);
  EXPECT_EQ(cpu.reg(0), 2u);
}

TEST_F(CoreControlTest, BreakpointsStopBeforeTheInstructionAndWatchpointsAfterIt) {
  // movs r0, #5; str r0, [r1]; ldr r2, [r1]; b .
  program({0x2005, 0x6008, 0x680a, kSelfLoop});
  cpu.set_reg(1, kData);
  cpu.add_breakpoint(kCode + 2);
  EXPECT_EQ(cpu.run(100), CpuStop::kBreakpoint);
  EXPECT_EQ(cpu.reg(15), kCode + 2);
  EXPECT_EQ(word(kData), 0u);
  cpu.remove_breakpoint(kCode + 2);
  cpu.add_watchpoint(kData, 4, Cpu::Watch::kWrite);
  EXPECT_EQ(cpu.run(100), CpuStop::kWatchpoint);
  EXPECT_EQ(cpu.watch_hit(), kData);
  EXPECT_EQ(word(kData), 5u) << "the store has completed";
  EXPECT_EQ(cpu.reg(15), kCode + 4);
  EXPECT_EQ(cpu.run(100), CpuStop::kLimit) << "a read does not hit a write watchpoint";
  EXPECT_EQ(cpu.reg(2), 5u);
}

TEST_F(CoreControlTest, ABreakpointHitsAgainAfterTheCoreHasLeftIt) {
  program({0x2001, 0x3001, 0xe7fd});  // movs r0, #1; loop: adds r0, #1; b loop
  cpu.add_breakpoint(kCode + 2);
  EXPECT_EQ(cpu.run(1000), CpuStop::kBreakpoint);
  EXPECT_EQ(cpu.reg(0), 1u);
  EXPECT_EQ(cpu.run(1000), CpuStop::kBreakpoint);
  EXPECT_EQ(cpu.reg(0), 2u);
  EXPECT_EQ(cpu.reg(15), kCode + 2);
}

}  // namespace
// A main loop whose work path leaves r1 and the flags behind: the idle pass after it writes
// both before reading them, so that first pass already counts as idle and is repeated.
TEST_F(CoreControlTest, AnIdlePassIsJudgedByTheRegistersItReadsBeforeWritingThem) {
  struct Ending {
    std::uint64_t instructions;
    Cycles cycles;
    std::uint32_t pc;
    std::uint32_t r1;
    unsigned flags;
    std::uint64_t skipped_passes;
  };
  const auto run_loop = [this](bool skipping) {
    program({
        0x2101,  // head: movs r1, #1
        0x2a00,  //       cmp r2, #0
        0xd0fc,  //       beq head       (the idle pass: 5 cycles, 3 instructions)
        0x2200,  //       movs r2, #0    (the work, once)
        0x2109,  //       movs r1, #9
        0xe7f9,  //       b head
    });
    cpu.set_skipping(skipping);
    cpu.set_reg(2, 1);
    const std::uint64_t instructions = cpu.instructions();
    const std::uint64_t passes = cpu.skip_counts().passes;
    const Cycles start = scheduler.now();
    EXPECT_EQ(cpu.run(start + 10'003), CpuStop::kLimit);
    return Ending{cpu.instructions() - instructions,
                  scheduler.now() - start,
                  cpu.reg(15),
                  cpu.reg(1),
                  flags(),
                  cpu.skip_counts().passes - passes};
  };
  const Ending plain = run_loop(false);
  const Ending skipped = run_loop(true);
  EXPECT_EQ(plain.skipped_passes, 0u);
  EXPECT_EQ(skipped.instructions, plain.instructions);
  EXPECT_EQ(skipped.cycles, plain.cycles);
  EXPECT_EQ(skipped.pc, plain.pc);
  EXPECT_EQ(skipped.r1, plain.r1);
  EXPECT_EQ(skipped.flags, plain.flags);
  // Run one by one: the work path (6), the recorded idle pass (3) and at most one pass after
  // the skip; judging the first idle pass by all registers would need a second recorded one.
  EXPECT_GT(skipped.skipped_passes, 1900u);
  EXPECT_LE(skipped.instructions - 3 * skipped.skipped_passes, 12u);
}

// A loop that waits for a flag in SRAM keeps its verdict across runs and checks it again at each
// pass it skips from: whoever writes the flag (a debugger between two runs, an interrupt handler)
// ends the skip at the pass that reads it, as in a run without skipping. A verdict used without
// that check (planted) misses the write.
TEST_F(CoreControlTest, AKeptIdleVerdictIsCheckedAgainstWhatThePassLoads) {
  struct Ending {
    std::uint64_t instructions;
    Cycles cycles;
    std::uint32_t pc;
    std::uint32_t r5;
    std::uint64_t kept;
    bool operator==(const Ending& o) const {
      return instructions == o.instructions && cycles == o.cycles && pc == o.pc && r5 == o.r5;
    }
  };
  struct Case {
    const char* name;
    bool tick;  // the tick's handler writes the flag, else a debugger between two runs
  };
  for (const Case& c : {Case{"a debugger", false}, Case{"an interrupt handler", true}}) {
    SCOPED_TRACE(c.name);
    const auto run_loop = [&](bool skipping, Cpu::PlantedFault planted) {
      // The flag is read first in the pass; the tick comes after that read, so the handler
      // returns into a pass that goes on to the back edge with the flag it read still 0.
      program({
          0x6818,  // head: ldr r0, [r3, #0]
          0x1c09,  //       adds r1, r1, #0
          0x1c09,  //       adds r1, r1, #0
          0x1c09,  //       adds r1, r1, #0
          0x1c09,  //       adds r1, r1, #0
          0x2800,  //       cmp r0, #0
          0xd0f8,  //       beq head       (the idle pass)
          0x2507,  //       movs r5, #7    (the work, once)
          0xe7fe,  //       b .
      });
      handler(15, 0x200, {0x2201, 0x601a, 0x4770});  // movs r2, #1; str r2, [r3]; bx lr
      set_word(kData, 0);
      cpu.set_reg(3, kData);
      cpu.set_skipping(skipping);
      cpu.plant_skip_fault(planted);
      if (c.tick) {
        write_scs(kSystRvr, 27'996);
        write_scs(kSystCsr, 7);  // enabled, its exception on, the core's clock
      }
      const std::uint64_t instructions = cpu.instructions();
      const std::uint64_t kept = cpu.skip_counts().kept;
      const Cycles start = scheduler.now();
      for (Cycles slice = 1; slice <= 10; ++slice) {
        EXPECT_EQ(cpu.run(start + slice * 5'003), CpuStop::kLimit);
        if (slice == 5 && !c.tick) {
          set_word(kData, 1);
        }
      }
      cpu.plant_skip_fault(Cpu::PlantedFault::kNone);
      return Ending{cpu.instructions() - instructions, scheduler.now() - start, cpu.reg(15),
                    cpu.reg(5), cpu.skip_counts().kept - kept};
    };
    const Ending plain = run_loop(false, Cpu::PlantedFault::kNone);
    const Ending skipped = run_loop(true, Cpu::PlantedFault::kNone);
    EXPECT_EQ(plain.r5, 7u);
    EXPECT_TRUE(skipped == plain) << skipped.instructions << " " << plain.instructions;
    EXPECT_GT(skipped.kept, 0u);  // later runs skipped on the verdict kept from an earlier one
    const Ending planted = run_loop(true, Cpu::PlantedFault::kKeptAcrossChange);
    EXPECT_FALSE(planted == plain);
  }
}

// A run that ends while a pass is being recorded drops that recording: a debugger's write between
// the two runs to a flag the pass has already loaded is then seen by the next pass, as without
// skipping, rather than judged idle from the value loaded before the write.
TEST_F(CoreControlTest, APassIsNotJudgedAcrossAWriteBetweenTwoRuns) {
  const auto run_loop = [this](bool skipping) {
    program({
        0x6818,  // head: ldr r0, [r3, #0]
        0x1c09,  //       adds r1, r1, #0
        0x1c09,  //       adds r1, r1, #0
        0x1c09,  //       adds r1, r1, #0
        0x1c09,  //       adds r1, r1, #0
        0x2800,  //       cmp r0, #0
        0xd0f8,  //       beq head       (10 cycles a pass)
        0x2507,  //       movs r5, #7
        0xe7fe,  //       b .
    });
    set_word(kData, 0);
    cpu.set_reg(3, kData);
    cpu.set_skipping(skipping);
    const Cycles start = scheduler.now();
    const std::uint64_t instructions = cpu.instructions();
    // The first pass ends at 10, the second (recorded) has loaded the flag by 13.
    EXPECT_EQ(cpu.run(start + 14), CpuStop::kLimit);
    set_word(kData, 1);
    EXPECT_EQ(cpu.run(start + 10'000), CpuStop::kLimit);
    return std::vector<std::uint64_t>{cpu.instructions() - instructions, scheduler.now() - start,
                                      cpu.reg(5)};
  };
  const std::vector<std::uint64_t> plain = run_loop(false);
  EXPECT_EQ(plain[2], 7u);
  EXPECT_EQ(run_loop(true), plain);
}

// A delay loop of the common shape, an inner count from a constant inside an outer count, with a
// no-op between: done in closed form whichever no-op encoding the assembler chose, exact either
// way; an instruction that only looks alike keeps the loop interpreted.
TEST_F(CoreControlTest, ADelayLoopWithANoOpBetweenItsCountsIsDoneInClosedForm) {
  struct Case {
    const char* what;
    std::uint16_t between;
    bool counting;
  };
  const Case cases[] = {
      {"nop", 0xbf00, true},
      {"mov r8, r8", 0x46c0, true},
      {"mov r8, r9", 0x46c8, false},
  };
  constexpr std::uint32_t kOuterBranch = kCode + 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Ending {
      std::uint64_t instructions;
      Cycles cycles;
      std::uint32_t r0, r1, r8, pc;
      unsigned flags;
    };
    const auto run_delay = [&](bool skipping) {
      program({
          0x20c8,     //        movs r0, #200
          0x2105,     // outer: movs r1, #5
          0x3901,     // inner: subs r1, #1
          0xd1fd,     //        bne inner
          c.between,  //
          0x3801,     //        subs r0, #1
          0xd1f9,     //        bne outer
          0xe7fe,     //        b .
      });
      cpu.set_skipping(skipping);
      cpu.set_reg(8, 8);
      cpu.set_reg(9, 9);
      const std::uint64_t instructions = cpu.instructions();
      const Cycles start = scheduler.now();
      EXPECT_EQ(cpu.run(start + 200 * 24 + 7), CpuStop::kLimit);
      return Ending{cpu.instructions() - instructions,
                    scheduler.now() - start,
                    cpu.reg(0),
                    cpu.reg(1),
                    cpu.reg(8),
                    cpu.reg(15),
                    flags()};
    };
    const Ending plain = run_delay(false);
    const Ending skipped = run_delay(true);
    EXPECT_EQ(skipped.instructions, plain.instructions);
    EXPECT_EQ(skipped.cycles, plain.cycles);
    EXPECT_EQ(skipped.r0, plain.r0);
    EXPECT_EQ(skipped.r1, plain.r1);
    EXPECT_EQ(skipped.r8, plain.r8);
    EXPECT_EQ(skipped.pc, plain.pc);
    EXPECT_EQ(skipped.flags, plain.flags);
    EXPECT_EQ(plain.pc, kCode + 14);  // the delay ran to its end in the time given
    bool outer_counting = false;
    for (const Cpu::LoopStats& loop : cpu.loop_stats()) {
      if (loop.branch == kOuterBranch) {
        outer_counting = loop.counting && loop.skipped > 0;
      }
    }
    EXPECT_EQ(outer_counting, c.counting);
  }
}

// A register block for poll loops: reads 0 until it flips to 1, at an event of its own or by
// itself at a time it states; or it counts its reads (a read with a side effect).
class Flag final : public Device, public EventTarget {
 public:
  enum class Kind { kFlipsAtEvent, kFlipsAtTime, kCountsReads };
  explicit Flag(Scheduler& scheduler) : scheduler_(scheduler) {}
  // Reads 0 from now on until `flip`.
  void arm(Kind kind, Cycles flip) {
    kind_ = kind;
    flip_at_ = kNever;
    if (kind == Kind::kFlipsAtEvent) {
      scheduler_.bind(kSlot, this);
      scheduler_.schedule(kSlot, 0, flip);
    } else {
      flip_at_ = flip;
    }
  }
  std::uint32_t read(std::uint32_t, unsigned) override {
    ++reads_;
    return scheduler_.now() >= flip_at_ ? 1 : 0;
  }
  void write(std::uint32_t, std::uint32_t, unsigned) override {}
  Cycles stable_until(std::uint32_t, unsigned) const override {
    switch (kind_) {
      case Kind::kFlipsAtEvent:
        return kNever;
      case Kind::kFlipsAtTime:
        return scheduler_.now() < flip_at_ ? flip_at_ : kNever;
      case Kind::kCountsReads:
        break;
    }
    return 0;
  }
  void on_event(std::uint32_t) override { flip_at_ = scheduler_.now(); }
  std::uint64_t reads() const { return reads_; }

 private:
  static constexpr std::uint32_t kSlot = 7;
  Scheduler& scheduler_;
  Kind kind_ = Kind::kCountsReads;
  Cycles flip_at_ = kNever;
  std::uint64_t reads_ = 0;
};

class ReadTrace final : public TraceObserver {
 public:
  void register_access(std::uint32_t address, unsigned, std::uint32_t value, bool write,
                       Cycles at) override {
    events.push_back({address, value, write, at});
  }
  struct Event {
    std::uint32_t address, value;
    bool write;
    Cycles at;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
};

// A loop polling a device register is skipped only while the register states that its value
// stands still, and never across the time it changes: whenever the flip comes (at an event of
// the device's or at a time it stated), the loop leaves at the same cycle as when every pass
// runs, and the skipped reads are traced at their cycles. A read with a side effect is never
// skipped. Each planted wrong skip shows for some flip time.
TEST_F(CoreControlTest, APollOfADeviceRegisterIsSkippedOnlyWhileItsValueStandsStill) {
  constexpr std::uint32_t kFlagBase = 0x4000'0000;
  struct Ending {
    std::vector<ReadTrace::Event> reads;
    std::uint64_t instructions;
    std::uint32_t pc;
    std::uint64_t device_reads;  // reads the device answered (the others were skipped)
    bool operator==(const Ending& o) const {
      return reads == o.reads && instructions == o.instructions && pc == o.pc;
    }
  };
  Flag flag(scheduler);
  bus.add_device("flag", kFlagBase, 0x100, &flag);
  const auto run_poll = [this, &flag](Flag::Kind kind, Cycles flip, bool skipping,
                                      Cpu::PlantedFault planted) {
    scheduler = Scheduler{};
    flag.arm(kind, flip);
    program({
        0x2040,  //       movs r0, #0x40
        0x0600,  //       lsls r0, r0, #24      (the flag's base)
        0x6801,  // poll: ldr r1, [r0]
        kNop,
        kNop,
        kNop,
        kNop,
        kNop,
        kNop,
        0x2900,  //       cmp r1, #0
        0xd0f6,  //       beq poll             (a pass: 12 cycles)
        kSelfLoop,
    });
    cpu.set_skipping(skipping);
    cpu.plant_skip_fault(planted);
    ReadTrace trace;
    cpu.set_observer(&trace);
    const std::uint64_t device_reads = flag.reads();
    const std::uint64_t instructions = cpu.instructions();
    EXPECT_EQ(cpu.run(scheduler.now() + 20'000), CpuStop::kLimit);
    cpu.set_observer(nullptr);
    cpu.plant_skip_fault(Cpu::PlantedFault::kNone);
    return Ending{std::move(trace.events), cpu.instructions() - instructions, cpu.reg(15),
                  flag.reads() - device_reads};
  };
  const auto first_difference = [](const Ending& a, const Ending& b) {
    std::string text = "instructions " + std::to_string(a.instructions) + " and " +
                       std::to_string(b.instructions) + ", reads " +
                       std::to_string(a.reads.size()) + " and " + std::to_string(b.reads.size());
    for (std::size_t i = 0; i < std::min(a.reads.size(), b.reads.size()); ++i) {
      if (!(a.reads[i] == b.reads[i])) {
        text += "; read " + std::to_string(i) + " at " + std::to_string(a.reads[i].at) + " = " +
                std::to_string(a.reads[i].value) + " against " + std::to_string(b.reads[i].at) +
                " = " + std::to_string(b.reads[i].value);
        break;
      }
    }
    return text;
  };
  struct Case {
    const char* what;
    Flag::Kind kind;
    Cpu::PlantedFault planted;  // a wrong skip this kind of flip shows
    bool skips;
  };
  const Case cases[] = {
      {"flips at its event", Flag::Kind::kFlipsAtEvent, Cpu::PlantedFault::kPollAcrossEvent, true},
      {"flips at its stated time", Flag::Kind::kFlipsAtTime, Cpu::PlantedFault::kPollPastStable,
       true},
      {"counts its reads", Flag::Kind::kCountsReads, Cpu::PlantedFault::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool planted_seen = false;
    // Flips early (in the first passes, while the loop is first recorded) and late.
    std::vector<Cycles> flips;
    for (Cycles flip = 1; flip < 60; ++flip) {
      flips.push_back(flip);
      flips.push_back(flip + 5'000);
    }
    for (const Cycles flip : flips) {
      SCOPED_TRACE(flip);
      const Ending plain = run_poll(c.kind, flip, false, Cpu::PlantedFault::kNone);
      const Ending skipped = run_poll(c.kind, flip, true, Cpu::PlantedFault::kNone);
      ASSERT_EQ(plain.pc, kCode + 22) << "the loop never saw the flip";
      ASSERT_TRUE(skipped == plain) << first_difference(plain, skipped);
      EXPECT_EQ(plain.device_reads, plain.reads.size());
      if (flip > 5'000) {
        EXPECT_EQ(skipped.device_reads < skipped.reads.size(), c.skips);
      }
      if (c.planted != Cpu::PlantedFault::kNone) {
        planted_seen = planted_seen || !(run_poll(c.kind, flip, true, c.planted) == plain);
      }
    }
    EXPECT_EQ(planted_seen, c.planted != Cpu::PlantedFault::kNone);
  }
}

// A loop pass that only counts a register (a load from memory keeps it from being a counting
// loop) is skipped with the register moved on by the skipped passes, up to the pass whose count
// would give other flags: counting down to 0, down past 0, up across the sign and up to the
// carry all end where every pass run ends, with the same registers, flags and time.
TEST_F(CoreControlTest, ARegisterAPassOnlyCountsMovesOnWithTheSkippedPassesUpToOtherFlags) {
  struct Case {
    const char* what;
    std::uint16_t count;  // subs r4, #d or adds r4, #d
    std::uint32_t start;
  };
  const Case cases[] = {
      {"down by 1 to 0", 0x3c01, 5000},
      {"down by 3 past 0", 0x3c03, 100},
      {"up by 7 across the sign", 0x3407, 0x7FFF'F000},
      {"up by 1 to the carry", 0x3401, 0xFFFF'F000},
  };
  struct Ending {
    std::uint32_t r4, pc, xpsr;
    std::uint64_t instructions;
    Cycles now;
    bool operator==(const Ending&) const = default;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run_count = [&](bool skipping) {
      scheduler = Scheduler{};
      program({
          0x6829,   // loop: ldr r1, [r5]
          c.count,  //       subs / adds r4, #d
          0xd1fc,   //       bne loop
          kSelfLoop,
      });
      cpu.set_reg(4, c.start);
      cpu.set_reg(5, kData);
      cpu.set_skipping(skipping);
      const Cpu::SkipCounts before = cpu.skip_counts();
      const std::uint64_t instructions = cpu.instructions();
      EXPECT_EQ(cpu.run(100'000), CpuStop::kLimit);
      return std::pair{Ending{cpu.reg(4), cpu.reg(15), cpu.xpsr(),
                              cpu.instructions() - instructions, scheduler.now()},
                       cpu.skip_counts().passes - before.passes};
    };
    const auto [plain, none] = run_count(false);
    const auto [skipped, passes] = run_count(true);
    EXPECT_EQ(none, 0u);
    EXPECT_GT(passes, 1000u);
    EXPECT_EQ(skipped, plain) << "r4 " << skipped.r4 << " against " << plain.r4 << ", pc "
                              << skipped.pc << " against " << plain.pc;
  }
}

// A register block that takes part in loop passes: a write at offset 0 takes the time since the
// one before it and keeps its own time (a stamp that moves with a pass), one at 8 latches a
// value; a read at 4 answers 0 until the block flips at a time it states, then 1 and that gap
// (so a stamp left behind shows). With `writes_until_flip` a write states that its effect stands
// only until the flip.
class Latch final : public Device {
 public:
  explicit Latch(Scheduler& scheduler) : scheduler_(scheduler) {}
  void arm(Cycles flip, bool writes_until_flip) {
    flip_at_ = flip;
    writes_until_flip_ = writes_until_flip;
    value_ = 0;
    gap_ = 0;
    written_at_ = kNever;
  }
  std::uint32_t read(std::uint32_t, unsigned) override {
    return scheduler_.now() >= flip_at_ ? static_cast<std::uint32_t>(1 | gap_ << 1) : 0;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned) override {
    if (offset == 8) {
      value_ = value;
      return;
    }
    gap_ = written_at_ == kNever ? 0 : scheduler_.now() - written_at_;
    written_at_ = scheduler_.now();
  }
  Cycles stable_until(std::uint32_t offset, unsigned) const override {
    return offset == 4 && scheduler_.now() < flip_at_ ? flip_at_ : kNever;
  }
  bool pass_begin() override {
    mark_value_ = value_;
    mark_gap_ = gap_;
    mark_written_at_ = written_at_;
    return true;
  }
  Cycles written_stable_until() const override {
    return writes_until_flip_ && scheduler_.now() < flip_at_ ? flip_at_ : kNever;
  }
  bool pass_left_as_was(Cycles period) override {
    moved_ = written_at_ != mark_written_at_;
    return value_ == mark_value_ && gap_ == mark_gap_ &&
           (!moved_ || (mark_written_at_ != kNever && written_at_ - mark_written_at_ == period));
  }
  void pass_shift(Cycles delta) override {
    if (moved_) {
      written_at_ += delta;
    }
  }
  std::uint32_t value() const { return value_; }
  Cycles written_at() const { return written_at_; }

 private:
  Scheduler& scheduler_;
  Cycles flip_at_ = kNever;
  bool writes_until_flip_ = false;
  std::uint32_t value_ = 0;
  Cycles gap_ = 0;
  Cycles written_at_ = kNever;
  std::uint32_t mark_value_ = 0;
  Cycles mark_gap_ = 0;
  Cycles mark_written_at_ = kNever;
  bool moved_ = false;
};

// A poll that writes a device each pass (1 then 0) and gives up after a count: skipped only
// while the device states the pass left it as it was, every value read and every write's effect
// stands and the count gives the same flags, so that whenever the flip comes, or the count ends
// first, the loop leaves at the same cycle as when every pass runs, with the same count, the
// device's stamp where every pass would have left it, and every access traced at its cycle. A
// pass that also reads the count otherwise is not skipped. Each planted wrong skip shows.
TEST_F(CoreControlTest, APassThatWritesADeviceIsSkippedOnlyWhileTheDeviceSaysItIsLeftAsItWas) {
  constexpr std::uint32_t kLatchBase = 0x4000'0000;
  Latch latch(scheduler);
  bus.add_device("latch", kLatchBase, 0x100, &latch);
  struct Ending {
    std::vector<ReadTrace::Event> accesses;
    std::uint64_t instructions;
    std::uint32_t pc, r4;
    std::uint32_t value;
    Cycles written_at;
    bool operator==(const Ending&) const = default;
  };
  struct Case {
    const char* what;
    std::uint16_t between;  // between the two writes: a no-op, or a use of the count
    std::uint8_t polls;     // the count
    bool writes_until_flip;
    bool skips;
    bool planted_shows;  // the skip ends at the flip, so a wrong one shows
  };
  const Case cases[] = {
      {"a no-op between the writes", kNop, 255, false, true, true},
      {"writes whose effect depends on the time", kNop, 255, true, true, true},
      {"a count that ends before the flip", kNop, 150, false, true, false},
      {"the count also read otherwise", 0x1c25 /* adds r5, r4, #0 */, 255, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run_poll = [&](Cycles flip, bool skipping, Cpu::PlantedFault planted) {
      scheduler = Scheduler{};
      latch.arm(flip, c.writes_until_flip);
      program({
          0x2040,                                        //       movs r0, #0x40
          0x0600,                                        //       lsls r0, r0, #24  (the latch)
          0x2201,                                        //       movs r2, #1
          0x2300,                                        //       movs r3, #0
          static_cast<std::uint16_t>(0x2400 | c.polls),  // movs r4, #polls
          0x6002,                                        // loop: str r2, [r0]
          c.between,                                     //
          0x6083,                                        //       str r3, [r0, #8]
          0x6841,                                        //       ldr r1, [r0, #4]
          0x2900,                                        //       cmp r1, #0
          0xd101,                                        //       bne out
          0x3c01,                                        //       subs r4, #1
          0xd1f7,                                        //       bne loop
          kSelfLoop,                                     // out:  b .
      });
      cpu.set_skipping(skipping);
      cpu.plant_skip_fault(planted);
      ReadTrace trace;
      cpu.set_observer(&trace);
      const std::uint64_t instructions = cpu.instructions();
      const Cpu::SkipCounts before = cpu.skip_counts();
      EXPECT_EQ(cpu.run(30'000), CpuStop::kLimit);
      cpu.set_observer(nullptr);
      cpu.plant_skip_fault(Cpu::PlantedFault::kNone);
      return std::pair{Ending{std::move(trace.events), cpu.instructions() - instructions,
                              cpu.reg(15), cpu.reg(4), latch.value(), latch.written_at()},
                       cpu.skip_counts().device_passes - before.device_passes};
    };
    const Cpu::PlantedFault planted_faults[] = {Cpu::PlantedFault::kOnePassPastStable,
                                                Cpu::PlantedFault::kStampsNotMoved};
    std::vector<bool> seen(std::size(planted_faults));
    for (Cycles flip = 3'000; flip < 3'300; flip += 7) {
      SCOPED_TRACE(flip);
      const auto [plain, none] = run_poll(flip, false, Cpu::PlantedFault::kNone);
      const auto [skipped, passes] = run_poll(flip, true, Cpu::PlantedFault::kNone);
      ASSERT_EQ(plain.pc, kCode + 26) << "the loop never left";
      ASSERT_EQ(plain.r4 == 0, c.polls < 255) << "the count or the flip ends it, as meant";
      EXPECT_EQ(none, 0u);
      EXPECT_EQ(passes > 0, c.skips);
      ASSERT_TRUE(skipped == plain)
          << "instructions " << skipped.instructions << " against " << plain.instructions << ", r4 "
          << skipped.r4 << " against " << plain.r4 << ", stamp " << skipped.written_at
          << " against " << plain.written_at;
      for (std::size_t k = 0; k < std::size(planted_faults); ++k) {
        seen[k] = seen[k] || !(run_poll(flip, true, planted_faults[k]).first == plain);
      }
    }
    for (std::size_t k = 0; k < std::size(planted_faults); ++k) {
      EXPECT_EQ(seen[k], c.planted_shows)
          << "planted fault " << static_cast<int>(planted_faults[k]);
    }
  }
}

}  // namespace sim::test
