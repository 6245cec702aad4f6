#pragma once
// A bare core on the board's memory map (its flash and SRAM) for instruction and exception
// tests: programs are written as halfwords into flash and the core is reset onto them.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "bus/bus.hpp"
#include "chip/memory_map.hpp"
#include "core/cpu.hpp"
#include "core_encoding.hpp"
#include "time/scheduler.hpp"

namespace sim::test {

using chip::kFlashBase;
using chip::kFlashSize;
using chip::kSramBase;
using chip::kSramSize;
inline constexpr std::uint32_t kStackTop = kSramBase + kSramSize;
inline constexpr std::uint32_t kCode = 0x100;  // reset handler
inline constexpr std::uint32_t kData = kSramBase + 0x100;

// Flags for set_flags()/flags(): N, Z, C, V as bits 3 to 0.
inline constexpr unsigned kN = 8;
inline constexpr unsigned kZ = 4;
inline constexpr unsigned kC = 2;
inline constexpr unsigned kV = 1;

// Registers of the system control space, written here from the architecture's manual rather than
// taken from the model, so a wrong offset in one shows against the other.
inline constexpr std::uint32_t kSystCsr = 0xE000E010;
inline constexpr std::uint32_t kSystRvr = 0xE000E014;
inline constexpr std::uint32_t kSystCvr = 0xE000E018;
inline constexpr std::uint32_t kSystCalib = 0xE000E01C;
inline constexpr std::uint32_t kIser = 0xE000E100;
inline constexpr std::uint32_t kIcer = 0xE000E180;
inline constexpr std::uint32_t kIspr = 0xE000E200;
inline constexpr std::uint32_t kIcpr = 0xE000E280;
inline constexpr std::uint32_t kIpr0 = 0xE000E400;
inline constexpr std::uint32_t kCpuid = 0xE000ED00;
inline constexpr std::uint32_t kIcsr = 0xE000ED04;
inline constexpr std::uint32_t kVtor = 0xE000ED08;
inline constexpr std::uint32_t kAircr = 0xE000ED0C;
inline constexpr std::uint32_t kCcr = 0xE000ED14;
inline constexpr std::uint32_t kShpr2 = 0xE000ED1C;
inline constexpr std::uint32_t kShpr3 = 0xE000ED20;

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() {
    bus.add_memory("flash", kFlashBase, kFlashSize, false);
    bus.add_memory("sram", kSramBase, kSramSize, true);
    bus.set_diagnostics(&diag);
    diag.bind(&scheduler, cpu.current_pc_ptr());
    diag.set_echo(false);
  }

  // Writes halfwords to `at` (flash or SRAM), points the reset vector at kCode and resets.
  void program(std::initializer_list<std::uint16_t> code, std::uint32_t at = kCode) {
    place(code, at);
    set_vector(0, kStackTop);
    set_vector(1, kCode | 1);
    cpu.reset();
  }
  void place(std::initializer_list<std::uint16_t> code, std::uint32_t at) {
    for (std::uint16_t hw : code) {
      ASSERT_TRUE(bus.poke(at, 2, hw));
      at += 2;
    }
  }
  void set_vector(unsigned number, std::uint32_t value) {
    ASSERT_TRUE(bus.poke(4 * number, 4, value));
  }
  // A handler for exception `number` at `at` (written as code), with the vector pointing at it.
  void handler(unsigned number, std::uint32_t at, std::initializer_list<std::uint16_t> code) {
    place(code, at);
    set_vector(number, at | 1);
  }

  std::uint32_t word(std::uint32_t address) const {
    std::uint32_t v = 0;
    EXPECT_TRUE(bus.peek(address, 4, v)) << std::hex << address;
    return v;
  }
  void set_word(std::uint32_t address, std::uint32_t value) {
    ASSERT_TRUE(bus.poke(address, 4, value));
  }

  // Expects each case's text to assemble to its hand-written encoding (`encoding`, one
  // halfword, or `code`); see core_encoding.hpp.
  template <typename Case>
  void expect_encodings(const std::vector<Case>& cases) {
    std::vector<Encoding> encodings;
    for (const Case& t : cases) {
      if constexpr (requires { t.encoding; }) {
        encodings.push_back({t.text, {t.encoding}});
      } else {
        encodings.push_back({t.text, t.code});
      }
    }
    EXPECT_EQ(check_encodings(encodings), "");
  }

  // Word accesses to the system control space, as a debugger makes them.
  void write_scs(std::uint32_t address, std::uint32_t value) {
    ASSERT_TRUE(cpu.debug_write(address, value)) << std::hex << address;
  }
  std::uint32_t read_scs(std::uint32_t address) {
    std::uint32_t v = 0;
    EXPECT_TRUE(cpu.debug_read(address, v)) << std::hex << address;
    return v;
  }

  void set_flags(unsigned nzcv) { cpu.set_xpsr((nzcv & 15u) << 28 | 1u << 24); }
  unsigned flags() const { return cpu.xpsr() >> 28; }

  // Runs one instruction and answers the cycles it took.
  Cycles step_cycles() {
    const Cycles before = scheduler.now();
    last_stop = cpu.step();
    return scheduler.now() - before;
  }
  // Runs until `address` is the next instruction, at most `limit` steps.
  void run_to(std::uint32_t address, int limit = 1000) {
    for (int i = 0; i < limit && cpu.reg(15) != address; ++i) {
      last_stop = cpu.step();
    }
    ASSERT_EQ(cpu.reg(15), address) << "did not reach 0x" << std::hex << address;
  }

  std::string misuses() const {
    std::string text;
    for (const Report& r : diag.reports()) {
      if (r.kind == Report::Kind::kMisuse) {
        text += Diagnostics::format(r) + "\n";
      }
    }
    return text;
  }

  Bus bus;
  Scheduler scheduler;
  Diagnostics diag;
  Cpu cpu{bus, scheduler, diag};
  CpuStop last_stop = CpuStop::kLimit;
};

}  // namespace sim::test
