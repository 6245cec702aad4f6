// Random valid ARMv6-M programs run on our core and on Unicorn, compared after every instruction:
// r0-r15, the N Z C V flags and the whole data window.
//
// Unicorn runs each program in one go with a code hook. The hook fires before each instruction,
// when Unicorn's state is that after the previous one; there our core executes the same
// instruction and the two states are compared.
//
// TRIVANE_DIFF_SEEDS=first:count picks other programs (default 1:2000), e.g. for a soak run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "bus/bus.hpp"
#include "chip/memory_map.hpp"
#include "core/cpu.hpp"
#include "test/diff_state.hpp"
#include "test/diff_thumb_gen.hpp"
#include "test/diff_unicorn.hpp"

namespace sim::diff {
namespace {

using chip::kFlashBase;
using chip::kFlashSize;
using chip::kSramBase;
using chip::kSramSize;

// Both engines with the same memory map: flash (code) at 0, the data window in SRAM.
class DiffRunner {
 public:
  DiffRunner() : cpu_(bus_, scheduler_, diagnostics_), uc_flash_(kFlashSize), uc_ram_(kSramSize) {
    diagnostics_.set_echo(false);
    bus_.set_diagnostics(&diagnostics_);
    bus_.add_memory("flash", kFlashBase, kFlashSize, false);
    bus_.add_memory("sram", kSramBase, kSramSize, true);
    uc_.map_memory(kFlashBase, kFlashSize, uc_flash_.data());
    uc_.map_memory(kSramBase, kSramSize, uc_ram_.data());
    uc_hook hook;
    if (uc_hook_add(uc_.handle(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1,
                    0) != UC_ERR_OK) {
      throw std::runtime_error("unicorn: cannot add the code hook");
    }
  }

  // Called after each instruction our core executes (tests use it to plant a difference).
  std::function<void(Cpu&, Bus&)> after_step;

  // Runs one program on both engines. Returns "" or the report of the first divergence.
  std::string run(const Program& p) {
    program_ = &p;
    failure_.clear();
    first_ = true;
    steps_ = 0;

    std::uint8_t* flash = bus_.memory_at(kFlashBase);
    std::memset(flash, 0, kFlashSize);
    const std::uint32_t vectors[2] = {kSramBase + kSramSize, p.base | 1};
    std::memcpy(flash, vectors, sizeof vectors);
    std::memcpy(flash + p.base, p.image.data(), p.image.size());
    std::memcpy(bus_.memory_at(kSramBase), p.ram.data(), kSramSize);
    std::memcpy(uc_flash_.data(), flash, kFlashSize);
    std::memcpy(uc_ram_.data(), p.ram.data(), kSramSize);
    uc_ctl_remove_cache(uc_.handle(), kFlashBase, kFlashBase + kFlashSize);

    cpu_.reset();
    ArmState start;
    start.r = p.regs;
    start.flags = p.flags;
    for (unsigned i = 0; i < 16; ++i) {
      cpu_.set_reg(i, start.r[i]);
    }
    cpu_.set_xpsr(start.flags | 1u << 24);
    uc_.set_state(start);
    uc_.set_primask(cpu_.primask());  // a program before may have masked interrupts
    before_ = start;

    const uc_err err = uc_.run_until(p.end);
    if (failure_.empty() && err != UC_ERR_OK) {
      fail(std::string("unicorn stopped: ") + uc_strerror(err));
    }
    if (failure_.empty()) {
      compare();  // the effects of the last instruction
    }
    return failure_;
  }

  std::uint64_t compared() const { return compared_; }
  const std::array<std::uint64_t, kKindCount>& kinds() const { return kinds_; }

 private:
  static void on_code(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    auto* self = static_cast<DiffRunner*>(user);
    self->at(static_cast<std::uint32_t>(address));
  }

  void at(std::uint32_t address) {
    if (!failure_.empty()) {
      return;
    }
    if (!first_ && !compare()) {
      uc_.stop();
      return;
    }
    first_ = false;
    // Every branch goes forward, so no program runs more instructions than it has.
    if (++steps_ > program_->listing.size()) {
      fail("unicorn ran more instructions than the program has");
      uc_.stop();
      return;
    }
    before_ = uc_.state();
    last_pc_ = address;
    const CpuStop stop = cpu_.step();
    if (stop != CpuStop::kLimit || cpu_.last_fault()) {
      fail("our core stopped" +
           (cpu_.last_fault() ? ": " + cpu_.last_fault()->what : std::string()));
      uc_.stop();
      return;
    }
    if (after_step) {
      after_step(cpu_, bus_);
    }
  }

  bool compare() {
    const ArmState ours = state_of(cpu_);
    const ArmState theirs = uc_.state();
    const std::uint8_t* ram = bus_.memory_at(kSramBase);
    const bool same_memory = std::memcmp(ram, uc_ram_.data(), kSramSize) == 0;
    if (ours == theirs && same_memory) {
      ++compared_;
      const auto it = program_->listing.find(last_pc_);
      if (it != program_->listing.end()) {
        ++kinds_[static_cast<unsigned>(it->second.kind)];
      }
      return true;
    }
    fail("ours:\n" + format_state(ours) + "unicorn:\n" + format_state(theirs) + "differences:\n" +
         format_difference(ours, theirs) +
         memory_difference(kSramBase, ram, uc_ram_.data(), kSramSize));
    return false;
  }

  void fail(const std::string& what) {
    const auto it = program_->listing.find(last_pc_);
    const std::string insn = it != program_->listing.end()
                                 ? format_instruction(last_pc_, it->second)
                                 : "(not a generated instruction)";
    failure_ = "divergence in program of seed " + std::to_string(program_->seed) + " after\n  " +
               insn + "\nstate before it:\n" + format_state(before_) + what;
  }

  Bus bus_;
  Scheduler scheduler_;
  Diagnostics diagnostics_;
  Cpu cpu_;
  std::vector<std::uint8_t> uc_flash_;
  std::vector<std::uint8_t> uc_ram_;
  Unicorn uc_;

  const Program* program_ = nullptr;
  std::string failure_;
  bool first_ = true;
  std::size_t steps_ = 0;
  std::uint32_t last_pc_ = 0;
  ArmState before_;
  std::uint64_t compared_ = 0;
  std::array<std::uint64_t, kKindCount> kinds_{};
};

struct SeedRange {
  std::uint64_t first = 1;
  std::uint64_t count = 2000;
};

SeedRange seed_range() {
  SeedRange range;
  const char* text = std::getenv("TRIVANE_DIFF_SEEDS");
  if (text == nullptr) {
    return range;
  }
  char* end = nullptr;
  range.first = std::strtoull(text, &end, 10);
  if (end == text || *end != ':') {
    throw std::invalid_argument(std::string("TRIVANE_DIFF_SEEDS: expected first:count, got \"") +
                                text + "\"");
  }
  const char* count = end + 1;
  range.count = std::strtoull(count, &end, 10);
  if (end == count || *end != '\0' || range.count == 0) {
    throw std::invalid_argument(std::string("TRIVANE_DIFF_SEEDS: expected first:count, got \"") +
                                text + "\"");
  }
  return range;
}

TEST(DiffRandom, RandomProgramsAgreeWithUnicornAfterEveryInstruction) {
  const SeedRange range = seed_range();
  DiffRunner runner;
  for (std::uint64_t seed = range.first; seed < range.first + range.count; ++seed) {
    const std::string failure = runner.run(generate(seed));
    ASSERT_EQ(failure, "") << failure;
  }
  std::printf("compared %llu instructions of %llu random programs without divergence\n",
              static_cast<unsigned long long>(runner.compared()),
              static_cast<unsigned long long>(range.count));
  RecordProperty("instructions_compared", std::to_string(runner.compared()));

  // The generator reaches every kind it has, and the default run is sizable.
  for (unsigned k = 0; k < kKindCount; ++k) {
    EXPECT_GT(runner.kinds()[k], 0u) << kind_name(static_cast<Kind>(k)) << " never executed";
  }
  if (range.count >= 2000) {
    EXPECT_GE(runner.compared(), 200'000u);
  }
}

// The comparison itself: a difference planted on our side after the third instruction must be
// reported at the next comparison, naming the seed, the instruction and the differing value.
struct Planted {
  const char* what;
  std::function<void(Cpu&, Bus&)> plant;
  const char* reported;
};

void PrintTo(const Planted& planted, std::ostream* os) { *os << planted.what; }

class DiffRandomPlanted : public ::testing::TestWithParam<Planted> {};

TEST_P(DiffRandomPlanted, APlantedDifferenceIsReportedAtTheNextInstruction) {
  DiffRunner runner;
  int steps = 0;
  runner.after_step = [&steps](Cpu& cpu, Bus& bus) {
    if (++steps == 3) {
      GetParam().plant(cpu, bus);
    }
  };
  const std::string failure = runner.run(generate(42));
  EXPECT_NE(failure.find("seed 42 after"), std::string::npos) << failure;
  EXPECT_NE(failure.find(GetParam().reported), std::string::npos) << failure;
  EXPECT_EQ(runner.compared(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Differences, DiffRandomPlanted,
    ::testing::Values(Planted{"high register",
                              [](Cpu& cpu, Bus&) { cpu.set_reg(9, cpu.reg(9) ^ 0x100); },
                              "r9: ours"},
                      Planted{"carry flag",
                              [](Cpu& cpu, Bus&) { cpu.set_xpsr(cpu.xpsr() ^ 0x20000000u); },
                              "flags: ours"},
                      Planted{"program counter",
                              [](Cpu& cpu, Bus&) { cpu.set_reg(15, cpu.reg(15) + 2); }, "pc: ours"},
                      Planted{"memory byte",
                              [](Cpu&, Bus& bus) {
                                std::uint32_t word = 0;
                                bus.peek(kSramBase + 0x124, 4, word);
                                bus.poke(kSramBase + 0x124, 4, word ^ 0xFF00);
                              },
                              "[0x20000125]: ours"}),
    [](const ::testing::TestParamInfo<Planted>& param) {
      std::string name = param.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

}  // namespace
}  // namespace sim::diff
