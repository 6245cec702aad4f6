// The exception model: entry and return with their frames, priorities, masking, pending
// requests of level-sensitive lines, SVC, faults and lockup, sleep, and the NVIC/SCB registers.

#include <vector>

#include "core_harness.hpp"

namespace sim::test {
namespace {

constexpr std::uint16_t kSelfLoop = 0xe7fe;  // b .
constexpr std::uint16_t kNop = 0x46c0;
constexpr std::uint16_t kBxLr = 0x4770;
constexpr std::uint16_t kUdf = 0xde00;
constexpr std::uint32_t kIsr0 = 0x300;
constexpr std::uint32_t kIsr1 = 0x340;
constexpr std::uint32_t kHardFaultHandler = 0x400;

class CoreExceptionTest : public CoreTest {
 protected:
  // Interrupt line `irq` at priority level 0-3, enabled.
  void enable(unsigned irq, unsigned level) {
    const std::uint32_t reg = kIpr0 + 4 * (irq / 4);
    const unsigned shift = 8 * (irq % 4);
    write_scs(reg, (read_scs(reg) & ~(0xFFu << shift)) | (level << 6) << shift);
    write_scs(kIser, 1u << irq);
  }
};

TEST_F(CoreExceptionTest, EntryStacksTheFrameAndReturnRestoresTheInterruptedState) {
  handler(16, kIsr0, {0x2055, kBxLr});  // movs r0, #0x55; bx lr
  program({kNop, kSelfLoop});
  const std::uint32_t values[] = {10, 11, 12, 13};
  for (unsigned i = 0; i < 4; ++i) {
    cpu.set_reg(i, values[i]);
  }
  cpu.set_reg(12, 0x12);
  cpu.set_reg(14, 0x1EE7);
  set_flags(kN | kC);
  enable(0, 0);
  write_scs(kIspr, 1);

  EXPECT_EQ(step_cycles(), 16u);
  EXPECT_EQ(cpu.reg(15), kIsr0);
  EXPECT_EQ(cpu.xpsr() & 0x3F, 16u);
  EXPECT_EQ(cpu.reg(14), 0xFFFFFFF9u);
  const std::uint32_t frame = kStackTop - 32;
  EXPECT_EQ(cpu.reg(13), frame);
  const std::uint32_t expected[] = {10, 11, 12, 13, 0x12, 0x1EE7, kCode, 0xA1000000};
  for (unsigned i = 0; i < 8; ++i) {
    EXPECT_EQ(word(frame + 4 * i), expected[i]) << "frame word " << i;
  }
  step_cycles();
  EXPECT_EQ(step_cycles(), 16u) << "the return";
  EXPECT_EQ(cpu.reg(15), kCode);
  EXPECT_EQ(cpu.reg(0), 10u);
  EXPECT_EQ(cpu.reg(14), 0x1EE7u);
  EXPECT_EQ(cpu.reg(13), kStackTop);
  EXPECT_EQ(flags(), kN | kC);
  EXPECT_EQ(cpu.xpsr() & 0x3F, 0u);
}

TEST_F(CoreExceptionTest, AFrameOnAStackNotEightByteAlignedGetsAPadWordMarkedInXpsr) {
  handler(16, kIsr0, {kBxLr});
  program({kNop, kSelfLoop});
  cpu.set_reg(13, kStackTop - 4);
  enable(0, 0);
  write_scs(kIspr, 1);
  step_cycles();
  const std::uint32_t frame = kStackTop - 40;  // 8-byte aligned below the pad
  EXPECT_EQ(cpu.reg(13), frame);
  EXPECT_EQ(word(frame + 28) & (1u << 9), 1u << 9);
  EXPECT_EQ(word(frame + 24), kCode);
  step_cycles();
  EXPECT_EQ(cpu.reg(13), kStackTop - 4) << "the pad is removed on return";
}

TEST_F(CoreExceptionTest, ThreadCodeOnTheProcessStackIsInterruptedAndResumedThere) {
  handler(16, kIsr0, {0x4670, kBxLr});  // mov r0, lr (EXC_RETURN); bx lr
  // msr psp, r0; movs r1, #2; msr control, r1; nop; b .
  program({0xf380, 0x8809, 0x2102, 0xf381, 0x8814, kNop, kSelfLoop});
  cpu.set_reg(0, kSramBase + 0x800);
  run_to(kCode + 10);
  enable(0, 0);
  write_scs(kIspr, 1);
  step_cycles();
  EXPECT_EQ(cpu.reg(13), kStackTop) << "handlers run on the MSP";
  EXPECT_EQ(cpu.psp(), kSramBase + 0x800 - 32);
  EXPECT_EQ(cpu.control() & 2, 0u);
  step_cycles();
  EXPECT_EQ(cpu.reg(0), 0xFFFFFFFDu);
  step_cycles();
  EXPECT_EQ(cpu.control(), 2u);
  EXPECT_EQ(cpu.reg(13), kSramBase + 0x800);
  EXPECT_EQ(cpu.reg(0), kSramBase + 0x800) << "r0 comes back from the frame";
}

// IRQ0's handler pends IRQ1 (r0 = 2, r1 = ISPR) and marks r4; IRQ1's handler marks r4.
// r4 ends as 0x21 when IRQ1 ran inside IRQ0, 0x12 when it ran after.
class CoreNestingTest : public CoreExceptionTest {
 protected:
  void SetUp() override {
    handler(16, kIsr0, {0x6008, 0x0124, 0x3401, kBxLr});  // str r0, [r1]; r4 = r4 << 4 | 1
    handler(17, kIsr1, {0x0124, 0x3402, kBxLr});          // r4 = r4 << 4 | 2
    program({kNop, kNop, kSelfLoop});
    cpu.set_reg(0, 2);
    cpu.set_reg(1, kIspr);
    cpu.set_reg(4, 0);
  }
  std::uint32_t run_both() {
    cpu.run(scheduler.now() + 500);
    EXPECT_EQ(cpu.reg(15), kCode + 4);
    return cpu.reg(4);
  }
};

TEST_F(CoreNestingTest, AHigherPriorityInterruptPreemptsAndReturnsToTheHandler) {
  enable(0, 3);
  enable(1, 0);
  write_scs(kIspr, 1);
  cpu.add_breakpoint(kIsr1);
  EXPECT_EQ(cpu.run(500), CpuStop::kBreakpoint);
  EXPECT_EQ(cpu.reg(14), 0xFFFFFFF1u);
  EXPECT_EQ(cpu.xpsr() & 0x3F, 17u);
  cpu.remove_breakpoint(kIsr1);
  EXPECT_EQ(run_both(), 0x21u);
}

TEST_F(CoreNestingTest, AnInterruptOfEqualPriorityWaitsForTheActiveOne) {
  enable(0, 2);
  enable(1, 2);
  write_scs(kIspr, 1);
  EXPECT_EQ(run_both(), 0x12u);
}

TEST_F(CoreNestingTest, AmongPendingInterruptsTheHigherPriorityThenTheLowerNumberGoesFirst) {
  cpu.set_reg(1, kData);  // IRQ0 no longer pends IRQ1
  enable(0, 1);
  enable(1, 0);
  write_scs(kIspr, 3);
  EXPECT_EQ(run_both(), 0x21u);

  SetUp();
  cpu.set_reg(1, kData);
  enable(0, 1);
  enable(1, 1);
  write_scs(kIspr, 3);
  EXPECT_EQ(run_both(), 0x12u);
}

TEST_F(CoreExceptionTest, PrimaskHoldsBackConfigurableExceptionsButNotNmi) {
  handler(16, kIsr0, {0x3701, kBxLr});                     // adds r7, #1
  handler(2, kIsr1, {0x3601, kBxLr});                      // NMI: adds r6, #1
  program({0xb672, kNop, kNop, 0xb662, kNop, kSelfLoop});  // cpsid i; nop; nop; cpsie i
  step_cycles();
  enable(0, 0);
  write_scs(kIspr, 1);
  write_scs(kIcsr, 1u << 26);  // SysTick pending, no handler needed while masked
  write_scs(kIcsr, 1u << 27);  // PendSV pending clear (nothing pending): no effect
  write_scs(kIcsr, 1u << 25);  // and clear SysTick again
  step_cycles();
  step_cycles();
  EXPECT_EQ(cpu.reg(7), 0u);
  EXPECT_EQ(cpu.reg(15), kCode + 6);
  write_scs(kIcsr, 1u << 31);  // NMI
  EXPECT_EQ(step_cycles(), 16u);
  EXPECT_EQ(cpu.reg(15), kIsr1);
  run_to(kCode + 6);
  EXPECT_EQ(cpu.reg(6), 1u) << "NMI ran while PRIMASK was set";
  EXPECT_EQ(cpu.reg(7), 0u);
  step_cycles();  // cpsie i
  EXPECT_EQ(step_cycles(), 16u) << "the interrupt is taken right after CPSIE";
  EXPECT_EQ(cpu.reg(15), kIsr0);
}

TEST_F(CoreExceptionTest, ALevelLineHeldHighRunsItsHandlerAgainAfterEachReturn) {
  handler(16 + 3, kIsr0, {0x3701, kBxLr});  // adds r7, #1
  program({kNop, kSelfLoop});
  enable(3, 0);
  cpu.set_irq(3, true);
  cpu.add_breakpoint(kIsr0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cpu.run(scheduler.now() + 200), CpuStop::kBreakpoint) << "entry " << i;
  }
  cpu.set_irq(3, false);
  EXPECT_EQ(cpu.run(scheduler.now() + 200), CpuStop::kLimit);
  EXPECT_EQ(cpu.reg(7), 3u);
  EXPECT_EQ(cpu.reg(15), kCode + 2);
}

TEST_F(CoreExceptionTest, ARequestStaysPendingUntilEnabledAndClearingPendingHoldsOnlyWhenLow) {
  handler(16 + 4, kIsr0, {0x3701, kBxLr});
  program({kNop, kSelfLoop});
  cpu.set_irq(4, true);
  cpu.set_irq(4, false);
  EXPECT_EQ(read_scs(kIspr), 1u << 4) << "a pulse is latched";
  cpu.run(100);
  EXPECT_EQ(cpu.reg(7), 0u) << "disabled";
  write_scs(kIser, 1u << 4);
  cpu.run(scheduler.now() + 100);
  EXPECT_EQ(cpu.reg(7), 1u) << "taken once when enabled";

  write_scs(kIcer, 1u << 4);
  cpu.set_irq(4, true);
  write_scs(kIcpr, 1u << 4);
  EXPECT_EQ(read_scs(kIspr), 1u << 4) << "the line is still high";
  cpu.set_irq(4, false);
  write_scs(kIcpr, 1u << 4);
  EXPECT_EQ(read_scs(kIspr), 0u);
}

TEST_F(CoreExceptionTest, SvcTakesSvcallAndReturnsAfterTheSvc) {
  handler(11, kIsr0, {0x2455, kBxLr});   // movs r4, #0x55
  program({0xdf05, 0x2101, kSelfLoop});  // svc #5; movs r1, #1
  EXPECT_EQ(step_cycles(), 17u) << "the SVC and the entry to its handler";
  EXPECT_EQ(cpu.reg(15), kIsr0);
  EXPECT_EQ(word(cpu.reg(13) + 24), kCode + 2);
  cpu.run(scheduler.now() + 100);
  EXPECT_EQ(cpu.reg(4), 0x55u);
  EXPECT_EQ(cpu.reg(1), 1u);
}

TEST_F(CoreExceptionTest, SvcThatCannotBeTakenEscalatesToHardFault) {
  handler(3, kHardFaultHandler, {kSelfLoop});
  program({0xb672, 0xdf05});  // cpsid i; svc #5
  EXPECT_EQ(cpu.run(100), CpuStop::kFault);
  EXPECT_EQ(cpu.last_fault()->what, "SVC with PRIMASK set");
  EXPECT_EQ(cpu.last_fault()->pc, kCode + 2);
  EXPECT_EQ(cpu.reg(15), kHardFaultHandler);
}

TEST_F(CoreExceptionTest, AFaultInsideHardFaultLocksTheCoreUp) {
  handler(3, kHardFaultHandler, {kUdf});
  program({kUdf});
  EXPECT_EQ(cpu.run(100), CpuStop::kFault);
  EXPECT_FALSE(cpu.locked_up());
  EXPECT_EQ(cpu.run(200), CpuStop::kLockup);
  EXPECT_TRUE(cpu.locked_up());
  EXPECT_EQ(cpu.last_fault()->what, "undefined instruction 0xde00; in HardFault: lockup");
  EXPECT_EQ(cpu.last_fault()->pc, kHardFaultHandler);
  const Cycles at = scheduler.now();
  EXPECT_EQ(cpu.run(1000), CpuStop::kLockup);
  EXPECT_EQ(scheduler.now(), at) << "a locked-up core does not run";
}

TEST_F(CoreExceptionTest, StackingOnAnUnmappedStackLocksUpThroughHardFault) {
  handler(16, kIsr0, {kBxLr});
  handler(3, kHardFaultHandler, {kSelfLoop});
  program({kNop, kSelfLoop});
  cpu.set_reg(13, 0x30000000);
  enable(0, 0);
  write_scs(kIspr, 1);
  EXPECT_EQ(cpu.run(100), CpuStop::kLockup);
  EXPECT_EQ(cpu.last_fault()->what,
            "stacking for exception 16: unmapped write of 4 bytes at 0x2fffffe0; then stacking "
            "for exception 3: unmapped write of 4 bytes at 0x2fffffe0; lockup");
}

TEST_F(CoreExceptionTest, WithoutStopOnFaultTheRunGoesOnInTheHardFaultHandler) {
  handler(3, kHardFaultHandler, {0x2055, kSelfLoop});
  program({kUdf});
  cpu.set_stop_on_fault(false);
  EXPECT_EQ(cpu.run(100), CpuStop::kLimit);
  EXPECT_EQ(cpu.reg(0), 0x55u);
  ASSERT_TRUE(cpu.last_fault().has_value());
  EXPECT_EQ(cpu.last_fault()->what, "undefined instruction 0xde00");
}

TEST_F(CoreExceptionTest, PopIntoPcReturnsFromAHandlerInSixteenCyclesPlusItsRegisters) {
  handler(16, kIsr0, {0xb510, 0x2409, 0xbd10});  // push {r4, lr}; movs r4, #9; pop {r4, pc}
  program({kNop, kSelfLoop});
  cpu.set_reg(4, 4);
  enable(0, 0);
  write_scs(kIspr, 1);
  step_cycles();
  step_cycles();
  step_cycles();
  EXPECT_EQ(step_cycles(), 17u);
  EXPECT_EQ(cpu.reg(15), kCode);
  EXPECT_EQ(cpu.reg(4), 4u);
  EXPECT_EQ(cpu.reg(13), kStackTop);
}

TEST_F(CoreExceptionTest, AnExceptionReturnThatDoesNotFitTheActiveExceptionsFaults) {
  struct Case {
    std::uint16_t mvns_of;  // movs r0, #n; mvns r0, r0 gives EXC_RETURN = ~n
    bool nested;            // returning from IRQ1 taken inside IRQ0
    const char* what;
  };
  const std::vector<Case> cases = {
      {0, false, "exception return with 0xffffffff: not a valid EXC_RETURN"},
      {14, false,
       "exception return with 0xfffffff1: return to handler mode with no other exception "
       "active"},
      {6, true,
       "exception return with 0xfffffff9: return to thread mode with another exception active"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    const auto movs = static_cast<std::uint16_t>(0x2000 | t.mvns_of);
    handler(16, kIsr0, {0x6008, movs, 0x43c0, 0x4700});  // str r0, [r1]; movs; mvns; bx r0
    handler(17, kIsr1, {movs, 0x43c0, 0x4700});
    handler(3, kHardFaultHandler, {kSelfLoop});
    program({kNop, kSelfLoop});
    enable(0, 1);
    enable(1, 0);
    cpu.set_reg(0, 2);
    cpu.set_reg(1, t.nested ? kIspr : kData);
    write_scs(kIspr, 1);
    EXPECT_EQ(cpu.run(scheduler.now() + 200), CpuStop::kFault);
    EXPECT_EQ(cpu.last_fault()->what, t.what);
    EXPECT_EQ(cpu.last_fault()->pc, (t.nested ? kIsr1 : kIsr0 + 2) + 4);
  }
}

TEST_F(CoreExceptionTest, VectorsComeFromTheConfiguredBase) {
  program({kNop, kSelfLoop});
  place({0x2055, kBxLr}, kSramBase + 0x200);
  set_word(kSramBase + 4 * 16, kSramBase + 0x201);
  cpu.set_vector_base(kSramBase);
  enable(0, 0);
  write_scs(kIspr, 1);
  step_cycles();
  EXPECT_EQ(cpu.reg(15), kSramBase + 0x200);
}

// Raises an interrupt line when its event comes.
class LineRaiser final : public EventTarget {
 public:
  LineRaiser(Cpu& cpu, unsigned line) : cpu_(cpu), line_(line) {}
  void on_event(std::uint32_t) override { cpu_.set_irq(line_, true); }

 private:
  Cpu& cpu_;
  unsigned line_;
};

TEST_F(CoreExceptionTest, WfiSleepsUntilAnInterruptAndCountsTheWait) {
  handler(16 + 2, kIsr0, {kBxLr});
  program({0xbf30, 0x2101, kSelfLoop});  // wfi; movs r1, #1
  enable(2, 0);
  LineRaiser raiser(cpu, 2);
  scheduler.bind(Cpu::kEventSlots, &raiser);
  scheduler.schedule(Cpu::kEventSlots, 0, 1000);
  EXPECT_EQ(cpu.run(600), CpuStop::kLimit);
  EXPECT_EQ(scheduler.now(), 600u);
  EXPECT_EQ(cpu.reg(15), kCode + 2) << "asleep after the WFI";
  cpu.add_breakpoint(kIsr0);
  EXPECT_EQ(cpu.run(5000), CpuStop::kBreakpoint);
  EXPECT_EQ(scheduler.now(), 1016u) << "woken at the event, then 16 cycles of entry";
  cpu.set_irq(2, false);
  cpu.remove_breakpoint(kIsr0);
  cpu.run(scheduler.now() + 100);
  EXPECT_EQ(cpu.reg(1), 1u);
}

TEST_F(CoreExceptionTest, AnUnboundedRunOfASleepingCoreWithNothingScheduledReturns) {
  handler(16, kIsr0, {kBxLr});
  program({0xbf30, kSelfLoop});  // wfi
  EXPECT_EQ(cpu.run(kNever), CpuStop::kLimit);
  EXPECT_EQ(cpu.run(kNever), CpuStop::kLimit);
  EXPECT_EQ(scheduler.now(), 2u) << "only the WFI's own cycles";
  cpu.set_irq(0, true);
  write_scs(kIser, 1);
  EXPECT_EQ(cpu.step(), CpuStop::kLimit);
  EXPECT_EQ(cpu.reg(15), kIsr0) << "woken by the interrupt";
}

TEST_F(CoreExceptionTest, WfiWithPrimaskSetWakesWithoutTakingTheInterrupt) {
  handler(16 + 2, kIsr0, {0x3701, kBxLr});
  program({0xb672, 0xbf30, 0x2101, kSelfLoop});  // cpsid i; wfi; movs r1, #1
  enable(2, 0);
  LineRaiser raiser(cpu, 2);
  scheduler.bind(Cpu::kEventSlots, &raiser);
  scheduler.schedule(Cpu::kEventSlots, 0, 1000);
  cpu.run(2000);
  EXPECT_EQ(cpu.reg(1), 1u);
  EXPECT_EQ(cpu.reg(7), 0u);
  EXPECT_EQ(read_scs(kIspr), 1u << 2);
}

TEST_F(CoreExceptionTest, WfeReturnsAtOnceWhenTheEventRegisterIsSet) {
  program({0xbf40, 0xbf20, 0xbf20, kSelfLoop});  // sev; wfe; wfe
  step_cycles();
  EXPECT_EQ(step_cycles(), 2u);
  EXPECT_EQ(cpu.reg(15), kCode + 4);
  EXPECT_EQ(cpu.run(500), CpuStop::kLimit);
  EXPECT_EQ(cpu.reg(15), kCode + 6) << "the second WFE sleeps";
}

TEST_F(CoreExceptionTest, IcsrShowsPendingAndActiveExceptions) {
  handler(14, kIsr0, {0xf3ef, 0x8005, kSelfLoop});  // PendSV: mrs r0, ipsr
  program({kNop, kSelfLoop});
  write_scs(kShpr3, 0xC0000000);  // SysTick lowest, PendSV highest
  write_scs(kIcsr, (1u << 28) | (1u << 26));
  const std::uint32_t icsr = read_scs(kIcsr);
  EXPECT_EQ(icsr & (1u << 28), 1u << 28);
  EXPECT_EQ(icsr & (1u << 26), 1u << 26);
  EXPECT_EQ((icsr >> 12) & 0x1FF, 14u) << "VECTPENDING names PendSV";
  write_scs(kIcsr, 1u << 25);  // PENDSTCLR
  cpu.run(100);
  EXPECT_EQ(cpu.reg(0), 14u);
  EXPECT_EQ(read_scs(kIcsr) & 0x3F, 14u) << "VECTACTIVE";
  EXPECT_EQ(read_scs(kIcsr) & (1u << 26), 0u);
}

TEST_F(CoreExceptionTest, CoreRegistersKeepOnlyTheirImplementedBits) {
  program({kSelfLoop});
  write_scs(kIpr0, 0xFFFFFFFF);
  EXPECT_EQ(read_scs(kIpr0), 0xC0C0C0C0u);
  write_scs(kShpr2, 0xFFFFFFFF);
  EXPECT_EQ(read_scs(kShpr2), 0xC0000000u);
  write_scs(kShpr3, 0xFFFFFFFF);
  EXPECT_EQ(read_scs(kShpr3), 0xC0C00000u);
  write_scs(kIser, 0x5);
  write_scs(kIcer, 0x1);
  EXPECT_EQ(read_scs(kIser), 0x4u);
  EXPECT_EQ(read_scs(kIcer), 0x4u);
  EXPECT_EQ(read_scs(kCpuid), 0x410CC200u);
  EXPECT_EQ(read_scs(kCcr), 0x208u);
  EXPECT_EQ(read_scs(kAircr) >> 16, 0xFA05u);
  EXPECT_EQ(misuses(), "");
}

TEST_F(CoreExceptionTest, MisuseOfCoreRegistersIsReported) {
  struct Case {
    std::uint32_t address;
    bool write;
    const char* message;
  };
  const std::vector<Case> cases = {
      {kCpuid, true, "write of 0x00000004 to CPUID (0xe000ed00), which is read-only"},
      {kCcr, true, "write of 0x00000004 to CCR (0xe000ed14), which is read-only"},
      {kVtor, false, "read of 0xe000ed08, which is no SCB register"},  // not on the M0
      {kAircr, true, "AIRCR written without the key 0x05FA: 0x00000004"},
      {0xE000E300, false, "read of 0xe000e300, which is no NVIC register"},
      {0xE000EF00, true, "write of 0x00000004 to 0xe000ef00, which is no Cortex-M0 register"},
  };
  program({kSelfLoop});
  for (const Case& t : cases) {
    SCOPED_TRACE(t.message);
    diag.clear();
    if (t.write) {
      write_scs(t.address, 4);
    } else {
      read_scs(t.address);
    }
    ASSERT_EQ(diag.reports().size(), 1u);
    EXPECT_EQ(diag.reports()[0].message, t.message);
  }
  EXPECT_EQ(read_scs(kCpuid), 0x410CC200u);
}

TEST_F(CoreExceptionTest, ByteStoresToThePriorityRegistersAreMisuseButTakeEffect) {
  // strb r0, [r1]: IPR0 byte 1 = IRQ1
  program({0x7008, kSelfLoop});
  cpu.set_reg(0, 0xC0);
  cpu.set_reg(1, kIpr0 + 1);
  step_cycles();
  EXPECT_EQ(read_scs(kIpr0), 0xC000u);
  EXPECT_EQ(misuses().find(
                "1-byte write of NVIC_IPR0 (0xe000e400): core registers take word accesses only") !=
                std::string::npos,
            true)
      << misuses();
}

}  // namespace
}  // namespace sim::test
