// The bus: memories and device windows by address, faults with their reports, and copies of
// the bus and core that run on independently.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core_harness.hpp"

namespace sim::test {
namespace {

class Recorder final : public Device {
 public:
  struct Access {
    bool write;
    std::uint32_t offset;
    std::uint32_t value;
    unsigned size;
  };
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    log.push_back({false, offset, 0, size});
    return 0xA5A5A5A5 & (size == 4 ? ~0u : (1u << (8 * size)) - 1);
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    log.push_back({true, offset, value, size});
  }
  std::vector<Access> log;
};

class CoreBusTest : public ::testing::Test {
 protected:
  CoreBusTest() {
    bus.add_memory("flash", kFlashBase, kFlashSize, false);
    bus.add_memory("sram", kSramBase, kSramSize, true);
    bus.add_device("gpio", 0x40040000, 0x1000, &device);
    bus.set_diagnostics(&diag);
    diag.set_echo(false);
  }
  Bus bus;
  Recorder device;
  Diagnostics diag;
};

TEST_F(CoreBusTest, MemoriesAreLittleEndianAtEveryAccessSize) {
  ASSERT_TRUE(bus.write(0x20000010, 4, 0x11223344));
  std::uint32_t v = 0;
  ASSERT_TRUE(bus.read(0x20000010, 1, v));
  EXPECT_EQ(v, 0x44u);
  ASSERT_TRUE(bus.read(0x20000012, 2, v));
  EXPECT_EQ(v, 0x1122u);
  ASSERT_TRUE(bus.write(0x20000011, 1, 0xEE));
  ASSERT_TRUE(bus.read(0x20000010, 4, v));
  EXPECT_EQ(v, 0x1122EE44u);
  EXPECT_FALSE(diag.has_misuse());
}

TEST_F(CoreBusTest, DeviceWindowsGetTheirOffsetValueAndSize) {
  std::uint32_t v = 0;
  ASSERT_TRUE(bus.write(0x40040104, 2, 0x1234BEEF));  // a halfword store of a whole register
  ASSERT_TRUE(bus.read(0x40040008, 1, v));
  EXPECT_EQ(v, 0xA5u);
  ASSERT_EQ(device.log.size(), 2u);
  EXPECT_TRUE(device.log[0].write);
  EXPECT_EQ(device.log[0].offset, 0x104u);
  EXPECT_EQ(device.log[0].value, 0xBEEFu);
  EXPECT_EQ(device.log[0].size, 2u);
  EXPECT_EQ(device.log[1].offset, 8u);

  Recorder other;
  bus.rebind_device("gpio", &other);
  ASSERT_TRUE(bus.read(0x40040000, 4, v));
  EXPECT_EQ(other.log.size(), 1u);
  EXPECT_EQ(device.log.size(), 2u);
  EXPECT_THROW(bus.rebind_device("nothing", &other), std::invalid_argument);
}

TEST_F(CoreBusTest, EveryWindowAnswersItsOwnAddressesWhereverItsPagesLie) {
  // Windows that share a 4 KiB page, one that straddles a page boundary and one alone in its
  // 16 MiB: each answers exactly its own bytes, on the bus and on a copy of it.
  Recorder low;
  Recorder high;
  Recorder straddling;
  Recorder far;
  bus.add_device("low", 0x40050000, 0x100, &low);
  bus.add_device("high", 0x40050800, 0x100, &high);
  bus.add_device("straddling", 0x40060F00, 0x200, &straddling);
  bus.add_device("far", 0x7FFFF000, 0x1000, &far);
  struct Case {
    std::uint32_t address;
    Recorder* device;  // nullptr: unmapped
    std::uint32_t offset;
  };
  const Case cases[] = {
      {0x40050000, &low, 0},
      {0x400500FC, &low, 0xFC},
      {0x40050100, nullptr, 0},
      {0x40050800, &high, 0},
      {0x400508FC, &high, 0xFC},
      {0x40050900, nullptr, 0},
      {0x40060EFC, nullptr, 0},
      {0x40060F00, &straddling, 0},
      {0x40061000, &straddling, 0x100},
      {0x400610FC, &straddling, 0x1FC},
      {0x40061100, nullptr, 0},
      {0x7FFFFFFC, &far, 0xFFC},
      {0x40041000, nullptr, 0},
      {0x41040000, nullptr, 0},
  };
  Bus copy = bus;
  for (Bus* b : {&bus, &copy}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(hex(c.address));
      for (Recorder* r : {&low, &high, &straddling, &far}) {
        r->log.clear();
      }
      std::uint32_t v = 0;
      EXPECT_EQ(b->read(c.address, 4, v), c.device != nullptr);
      for (Recorder* r : {&low, &high, &straddling, &far}) {
        if (r == c.device) {
          ASSERT_EQ(r->log.size(), 1u);
          EXPECT_EQ(r->log[0].offset, c.offset);
        } else {
          EXPECT_TRUE(r->log.empty());
        }
      }
    }
  }
  // A word that runs past a window's end is no access of it.
  std::uint32_t v = 0;
  EXPECT_FALSE(bus.read(0x400500FE, 4, v));
}

TEST_F(CoreBusTest, UnmappedAndReadOnlyAccessesFaultAndAreReported) {
  struct Case {
    bool write;
    std::uint32_t address;
    unsigned size;
    const char* message;
  };
  const std::vector<Case> cases = {
      {false, 0x30000000, 4, "unmapped read of 4 bytes at 0x30000000"},
      {true, 0x50000000, 1, "unmapped write of 1 bytes at 0x50000000"},
      {false, 0x20000FFE, 4, "unmapped read of 4 bytes at 0x20000ffe"},
      {true, 0x00000100, 2, "write of 2 bytes to read-only flash at 0x00000100"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.message);
    diag.clear();
    std::uint32_t v = 0;
    const bool ok = t.write ? bus.write(t.address, t.size, 1) : bus.read(t.address, t.size, v);
    EXPECT_FALSE(ok);
    EXPECT_EQ(bus.last_error(), t.message);
    ASSERT_EQ(diag.reports().size(), 1u);
    EXPECT_EQ(diag.reports()[0].kind, Report::Kind::kMisuse);
    EXPECT_EQ(diag.reports()[0].source, "bus");
    EXPECT_EQ(diag.reports()[0].message, t.message);
  }
  std::uint32_t v = 1;
  ASSERT_TRUE(bus.peek(0x100, 2, v));
  EXPECT_EQ(v, 0u) << "the faulting write changed nothing";
}

TEST_F(CoreBusTest, PeekAndPokeReachMemoriesOnlyAndPokeWritesFlash) {
  std::uint32_t v = 0;
  EXPECT_FALSE(bus.peek(0x40040000, 4, v));
  EXPECT_FALSE(bus.poke(0x40040000, 4, 1));
  EXPECT_TRUE(device.log.empty());
  const std::uint64_t version = bus.memory_version();
  ASSERT_TRUE(bus.poke(0x20000000, 4, 7));
  EXPECT_EQ(bus.memory_version(), version) << "RAM changes are not decoded code";
  ASSERT_TRUE(bus.poke(0x100, 2, 0xe7fe));
  EXPECT_NE(bus.memory_version(), version);
  ASSERT_TRUE(bus.peek(0x100, 2, v));
  EXPECT_EQ(v, 0xe7feu);
}

TEST_F(CoreBusTest, SpansAndRegionsMustLieInsideTheMap) {
  EXPECT_NE(bus.memory_span(0x7FF0, 16), nullptr);
  EXPECT_EQ(bus.memory_span(0x7FF0, 17), nullptr);
  EXPECT_EQ(bus.memory_span(0x1FFFFFFF, 2), nullptr);
  EXPECT_THROW(bus.add_memory("overlap", 0x20000800, 0x1000, true), std::invalid_argument);
  EXPECT_THROW(bus.add_device("overlap", 0x7000, 0x2000, &device), std::invalid_argument);
  EXPECT_THROW(bus.add_memory("wraps", 0xFFFFF000, 0x2000, true), std::invalid_argument);
}

class CoreSnapshotTest : public CoreTest {};

TEST_F(CoreSnapshotTest, ACopyOfBusSchedulerAndCoreRunsOnIndependently) {
  // loop: adds r0, #1; str r0, [r1]; b loop (with SysTick running and pending its exception)
  handler(15, 0x300, {0x3601, 0x4770});  // adds r6, #1; bx lr
  program({0x3001, 0x6008, 0xe7fc});
  cpu.set_reg(1, kData);
  write_scs(kSystRvr, 99);
  write_scs(kSystCsr, 7);
  cpu.run(1000);

  // A second core wired to its own bus, scheduler and diagnostics takes the first one's state.
  Bus bus2 = bus;
  Scheduler scheduler2;
  Diagnostics diag2;
  Cpu cpu2(bus2, scheduler2, diag2);
  scheduler2 = scheduler;
  cpu2 = cpu;

  cpu.run(5000);
  cpu2.run(5000);
  for (unsigned r = 0; r < 16; ++r) {
    EXPECT_EQ(cpu.reg(r), cpu2.reg(r)) << "r" << r;
  }
  EXPECT_EQ(cpu.reg(6), cpu2.reg(6));
  EXPECT_GT(cpu2.reg(6), 40u) << "the copy's SysTick keeps running";
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  ASSERT_TRUE(bus.peek(kData, 4, a));
  ASSERT_TRUE(bus2.peek(kData, 4, b));
  EXPECT_EQ(a, b);

  ASSERT_TRUE(bus2.poke(kData, 4, 0));
  ASSERT_TRUE(bus.peek(kData, 4, a));
  EXPECT_NE(a, 0u) << "the copies share no memory";
}

TEST_F(CoreSnapshotTest, ACoreReachesTheDeviceItsOwnBusNamesAfterARebindAndACopy) {
  // loop: str r0, [r1]; ldr r2, [r1, #4]; b loop, on a device window at r1.
  Recorder first;
  Recorder second;
  Recorder third;
  bus.add_device("dev", 0x40040000, 0x1000, &first);
  program({0x6008, 0x684a, 0xe7fc});
  cpu.set_reg(0, 0x5A);
  cpu.set_reg(1, 0x40040000);
  cpu.run(100);
  ASSERT_FALSE(first.log.empty());

  bus.rebind_device("dev", &second);
  first.log.clear();
  cpu.run(200);
  EXPECT_TRUE(first.log.empty()) << "the core went on to the device the window no longer names";
  bool stored = false;
  bool loaded = false;
  for (const Recorder::Access& a : second.log) {
    stored = stored || (a.write && a.offset == 0 && a.value == 0x5A && a.size == 4);
    loaded = loaded || (!a.write && a.offset == 4 && a.size == 4);
  }
  EXPECT_TRUE(stored);
  EXPECT_TRUE(loaded);

  // A core assigned from this one runs on its own bus, whose window names another device.
  Bus bus2 = bus;
  bus2.rebind_device("dev", &third);
  Scheduler scheduler2;
  Diagnostics diag2;
  Cpu cpu2(bus2, scheduler2, diag2);
  scheduler2 = scheduler;
  cpu2 = cpu;
  second.log.clear();
  cpu2.run(300);
  EXPECT_TRUE(second.log.empty()) << "the copy reached the original's device";
  EXPECT_FALSE(third.log.empty());
  cpu.run(300);
  EXPECT_FALSE(second.log.empty());
}

}  // namespace
}  // namespace sim::test
