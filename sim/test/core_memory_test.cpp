// Loads, stores and multiple transfers: addressing, widths, cycles, faults, and the cycle at
// which a device sees each access.

#include <utility>
#include <vector>

#include "core_harness.hpp"

namespace sim::test {
namespace {

constexpr std::uint16_t kSelfLoop = 0xe7fe;  // b .
constexpr std::uint32_t kHardFaultHandler = 0x400;

struct LoadCase {
  const char* text;
  std::uint16_t encoding;
  std::vector<std::pair<unsigned, std::uint32_t>> in;
  std::uint32_t address;  // word holding the data
  std::uint32_t memory;   // its value before
  std::uint32_t result;   // r0 after
};

struct StoreCase {
  const char* text;
  std::uint16_t encoding;
  std::vector<std::pair<unsigned, std::uint32_t>> in;
  std::uint32_t address;  // word receiving the data, 0xFFFFFFFF before
  std::uint32_t after;
};

class CoreMemoryTest : public CoreTest {
 protected:
  void program_with_fault_handler(std::initializer_list<std::uint16_t> code) {
    handler(3, kHardFaultHandler, {kSelfLoop});
    program(code);
  }
};

TEST_F(CoreMemoryTest, LoadsAddressWidenAndTakeTwoCycles) {
  const std::vector<LoadCase> cases = {
      {"ldr r0, [r1, r2]", 0x5888, {{1, kData}, {2, 8}}, kData + 8, 0x11223344, 0x11223344},
      {"ldrh r0, [r1, r2]", 0x5a88, {{1, kData}, {2, 10}}, kData + 8, 0x8001FFFF, 0x8001},
      {"ldrsh r0, [r1, r2]", 0x5e88, {{1, kData}, {2, 8}}, kData + 8, 0x00008001, 0xFFFF8001},
      {"ldrb r0, [r1, r2]", 0x5c88, {{1, kData}, {2, 9}}, kData + 8, 0x0000FF00, 0xFF},
      {"ldrsb r0, [r1, r2]", 0x5688, {{1, kData}, {2, 11}}, kData + 8, 0x80000000, 0xFFFFFF80},
      {"ldr r0, [r1, #124]", 0x6fc8, {{1, kData}}, kData + 124, 0xCAFEF00D, 0xCAFEF00D},
      {"ldrb r0, [r1, #31]", 0x7fc8, {{1, kData}}, kData + 28, 0x7F000000, 0x7F},
      {"ldrh r0, [r1, #62]", 0x8fc8, {{1, kData}}, kData + 60, 0xBEEF0000, 0xBEEF},
      {"ldr r0, [sp, #1020]", 0x98ff, {{13, kData}}, kData + 1020, 0x600D600D, 0x600D600D},
      {"ldr r0, [pc, #4] @ from flash", 0x4801, {}, kCode + 8, 0x0BADCAFE, 0x0BADCAFE},
  };
  expect_encodings(cases);
  for (const LoadCase& t : cases) {
    SCOPED_TRACE(t.text);
    program({t.encoding});
    set_word(t.address, t.memory);
    for (const auto& [reg, value] : t.in) {
      cpu.set_reg(reg, value);
    }
    EXPECT_EQ(step_cycles(), 2u);
    EXPECT_EQ(cpu.reg(0), t.result) << std::hex << cpu.reg(0);
  }
}

TEST_F(CoreMemoryTest, StoresWriteOnlyTheirWidthAndTakeTwoCycles) {
  const std::vector<StoreCase> cases = {
      {"str r0, [r1, r2]", 0x5088, {{0, 0xAABBCCDD}, {1, kData}, {2, 8}}, kData + 8, 0xAABBCCDD},
      {"strh r0, [r1, r2]", 0x5288, {{0, 0x12345678}, {1, kData}, {2, 10}}, kData + 8, 0x5678FFFF},
      {"strb r0, [r1, r2]", 0x5488, {{0, 0x12345678}, {1, kData}, {2, 9}}, kData + 8, 0xFFFF78FF},
      {"str r0, [r1, #124]", 0x67c8, {{0, 1}, {1, kData}}, kData + 124, 1},
      {"strb r0, [r1, #31]", 0x77c8, {{0, 0x1AB}, {1, kData}}, kData + 28, 0xABFFFFFF},
      {"strh r0, [r1, #62]", 0x87c8, {{0, 0x10002}, {1, kData}}, kData + 60, 0x0002FFFF},
      {"str r0, [sp, #1020]", 0x90ff, {{0, 7}, {13, kData}}, kData + 1020, 7},
  };
  expect_encodings(cases);
  for (const StoreCase& t : cases) {
    SCOPED_TRACE(t.text);
    program({t.encoding});
    set_word(t.address, 0xFFFFFFFF);
    for (const auto& [reg, value] : t.in) {
      cpu.set_reg(reg, value);
    }
    EXPECT_EQ(step_cycles(), 2u);
    EXPECT_EQ(word(t.address), t.after) << std::hex << word(t.address);
  }
}

TEST_F(CoreMemoryTest, PushAndPopMoveTheStackAndTakeOneCyclePerRegisterPlusOne) {
  // push {r0, r4, lr}; pop {r0, r4, pc}
  program({0xb511, 0xbd11});
  cpu.set_reg(13, 0x20000800);
  cpu.set_reg(0, 10);
  cpu.set_reg(4, 40);
  cpu.set_reg(14, 0x201);
  EXPECT_EQ(step_cycles(), 4u);
  EXPECT_EQ(cpu.reg(13), 0x200007F4u);
  EXPECT_EQ(word(0x200007F4), 10u);
  EXPECT_EQ(word(0x200007F8), 40u);
  EXPECT_EQ(word(0x200007FC), 0x201u);
  cpu.set_reg(0, 0);
  cpu.set_reg(4, 0);
  EXPECT_EQ(step_cycles(), 6u) << "POP with PC: 4 + two registers";
  EXPECT_EQ(cpu.reg(0), 10u);
  EXPECT_EQ(cpu.reg(4), 40u);
  EXPECT_EQ(cpu.reg(15), 0x200u);
  EXPECT_EQ(cpu.reg(13), 0x20000800u);

  program({0xb4ff, 0xbc02});  // push {r0-r7}; pop {r1}
  EXPECT_EQ(step_cycles(), 9u);
  EXPECT_EQ(step_cycles(), 2u);
}

TEST_F(CoreMemoryTest, LoadAndStoreMultipleWriteBackUnlessTheBaseIsLoaded) {
  // stmia r0!, {r1, r2, r3}; ldmia r0!, {r1, r2, r3}
  program({0xc00e, 0xc80e});
  cpu.set_reg(0, kData);
  cpu.set_reg(1, 1);
  cpu.set_reg(2, 2);
  cpu.set_reg(3, 3);
  EXPECT_EQ(step_cycles(), 4u);
  EXPECT_EQ(cpu.reg(0), kData + 12);
  EXPECT_EQ(word(kData), 1u);
  EXPECT_EQ(word(kData + 8), 3u);
  cpu.set_reg(0, kData);
  cpu.set_reg(1, 0);
  cpu.set_reg(3, 0);
  EXPECT_EQ(step_cycles(), 4u);
  EXPECT_EQ(cpu.reg(0), kData + 12);
  EXPECT_EQ(cpu.reg(1), 1u);
  EXPECT_EQ(cpu.reg(3), 3u);

  program({0xc803});  // ldmia r0, {r0, r1}: r0 takes the loaded value
  set_word(kData, 0x1234);
  set_word(kData + 4, 0x5678);
  cpu.set_reg(0, kData);
  EXPECT_EQ(step_cycles(), 3u);
  EXPECT_EQ(cpu.reg(0), 0x1234u);
  EXPECT_EQ(cpu.reg(1), 0x5678u);

  program({0xc103});  // stmia r1!, {r0, r1}: the base is stored as it was before
  cpu.set_reg(1, kData);
  cpu.set_reg(0, 9);
  step_cycles();
  EXPECT_EQ(word(kData + 4), kData);
  EXPECT_EQ(cpu.reg(1), kData + 8);
}

TEST_F(CoreMemoryTest, FaultingAccessesTakeHardFaultWithTheirReason) {
  struct Case {
    const char* text;
    std::uint16_t encoding;
    std::uint32_t base;
    const char* what;
    std::uint32_t address;
  };
  const std::vector<Case> cases = {
      {"ldr r0, [r1] @ unaligned", 0x6808, kData + 2, "unaligned read of 4 bytes at 0x20000102",
       kData + 2},
      {"strh r0, [r1] @ unaligned", 0x8008, kData + 1, "unaligned write of 2 bytes at 0x20000101",
       kData + 1},
      {"ldr r0, [r1] @ unmapped", 0x6808, 0x30000000, "unmapped read of 4 bytes at 0x30000000",
       0x30000000},
      {"strb r0, [r1] @ unmapped", 0x7008, 0x50000003, "unmapped write of 1 bytes at 0x50000003",
       0x50000003},
      {"str r0, [r1] @ to flash", 0x6008, 0x200,
       "write of 4 bytes to read-only flash at 0x00000200", 0x200},
  };
  expect_encodings(cases);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.text);
    program_with_fault_handler({t.encoding});
    cpu.set_reg(1, t.base);
    cpu.set_reg(0, 0x77);
    EXPECT_EQ(cpu.run(1000), CpuStop::kFault);
    ASSERT_TRUE(cpu.last_fault().has_value());
    EXPECT_EQ(cpu.last_fault()->what, t.what);
    EXPECT_EQ(cpu.last_fault()->pc, kCode);
    EXPECT_EQ(cpu.last_fault()->address, t.address);
    EXPECT_EQ(cpu.reg(15), kHardFaultHandler);
    EXPECT_EQ(cpu.reg(0), 0x77u) << "the faulting instruction changes no register";
    EXPECT_EQ(word(cpu.reg(13) + 24), kCode) << "the frame returns to the faulting instruction";
  }
  // Bus faults are also reported as misuse, stamped with the instruction's address.
  program_with_fault_handler({0x6808});
  diag.clear();
  cpu.set_reg(1, 0x30000000);
  cpu.run(1000);
  ASSERT_EQ(diag.reports().size(), 1u);
  EXPECT_EQ(diag.reports()[0].pc, kCode);
  EXPECT_EQ(diag.reports()[0].message, "unmapped read of 4 bytes at 0x30000000");
}

TEST_F(CoreMemoryTest, AFaultInTheMiddleOfLdmLeavesEveryRegisterAsItWas) {
  program_with_fault_handler({0xc80e});       // ldmia r0!, {r1, r2, r3}
  cpu.set_reg(0, kSramBase + kSramSize - 8);  // third word beyond SRAM
  cpu.set_reg(1, 11);
  cpu.set_reg(2, 22);
  EXPECT_EQ(cpu.run(1000), CpuStop::kFault);
  EXPECT_EQ(cpu.last_fault()->address, kSramBase + kSramSize);
  EXPECT_EQ(cpu.reg(0), kSramBase + kSramSize - 8);
  EXPECT_EQ(cpu.reg(1), 11u);
  EXPECT_EQ(cpu.reg(2), 22u);
}

// Records each access with the cycle at which it happened.
class ProbeDevice final : public Device {
 public:
  struct Access {
    bool write;
    std::uint32_t offset;
    Cycles at;
  };
  explicit ProbeDevice(const Scheduler& scheduler) : scheduler_(scheduler) {}
  std::uint32_t read(std::uint32_t offset, unsigned) override {
    log.push_back({false, offset, scheduler_.now()});
    return 0x1000 + offset;
  }
  void write(std::uint32_t offset, std::uint32_t, unsigned) override {
    log.push_back({true, offset, scheduler_.now()});
    if (irq != nullptr) {
      irq->set_irq(5, true);
    }
  }
  std::vector<Access> log;
  IrqSink* irq = nullptr;

 private:
  const Scheduler& scheduler_;
};

TEST_F(CoreMemoryTest, DevicesSeeEachTransferAtTheInstructionStartPlusOnePlusItsIndex) {
  ProbeDevice probe(scheduler);
  bus.add_device("probe", 0x40000000, 0x100, &probe);
  // ldr r0, [r1]; stmia r1!, {r2, r3, r4}; ldr r0, [r1]
  program({0x6808, 0xc11c, 0x6808});
  cpu.set_reg(1, 0x40000000);
  scheduler.set_now(100);
  EXPECT_EQ(step_cycles(), 2u);
  EXPECT_EQ(cpu.reg(0), 0x1000u);
  EXPECT_EQ(step_cycles(), 4u);
  EXPECT_EQ(step_cycles(), 2u);
  ASSERT_EQ(probe.log.size(), 5u);
  const Cycles expected[] = {101, 103, 104, 105, 107};
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(probe.log[i].at, expected[i]) << "access " << i;
  }
  EXPECT_EQ(probe.log[3].offset, 8u);
  EXPECT_EQ(cpu.reg(0), 0x100Cu);
}

TEST_F(CoreMemoryTest, AnInterruptRaisedByADeviceWriteIsTakenBeforeTheNextInstruction) {
  ProbeDevice probe(scheduler);
  probe.irq = &cpu;
  bus.add_device("probe", 0x40000000, 0x100, &probe);
  constexpr std::uint32_t kIsr = 0x300;
  handler(16 + 5, kIsr, {kSelfLoop});
  // movs r0, #32; str r0, [r2] (ISER: enable line 5); str r0, [r1]; nop
  program({0x2020, 0x6010, 0x6008, 0x46c0});
  cpu.set_reg(1, 0x40000000);
  cpu.set_reg(2, kIser);
  step_cycles();
  step_cycles();
  step_cycles();
  EXPECT_EQ(cpu.reg(15), kCode + 6);
  EXPECT_EQ(step_cycles(), 16u) << "the exception entry comes before the nop";
  EXPECT_EQ(cpu.reg(15), kIsr);
  EXPECT_EQ(word(cpu.reg(13) + 24), kCode + 6);
}

}  // namespace
}  // namespace sim::test
