// Speed of our Cortex-M0 core against Unicorn on the same code, measured in one run: emulated
// instructions and cycles per second of wall time, and virtual time of the 24 MHz chip against
// real time. Not a test: it prints figures.
//
//   core_speed [IMAGE]     IMAGE defaults to the firmware image of the build
//
// Workloads: the firmware's millisecond busy loop (CyDelay's instructions), a tight load/store
// loop over RAM, and the firmware image from reset to the return of its long start-up delay
// (all before interrupts are enabled). Unicorn is timed twice: without hooks (its translator at
// full speed), and with a per-instruction code hook ("uc+hook"), as a board that keeps device
// time by instructions would have to run it. Its instruction count comes from a separate
// counting pass with a code hook. Unicorn has no cycle
// model: its cycles per second are our core's cycle count for the same instructions over
// Unicorn's time.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bus/bus.hpp"
#include "chip/memory_map.hpp"
#include "core/cpu.hpp"
#include "elf/elf.hpp"
#include "test/diff_unicorn.hpp"

namespace {

using sim::Bus;
using sim::Cpu;
using sim::CpuStop;
using sim::Cycles;
using sim::diff::Unicorn;

using sim::chip::kFlashBase;
using sim::chip::kFlashSize;
using sim::chip::kPeripheralBase;
using sim::chip::kPeripheralSize;
using sim::chip::kSramBase;
using sim::chip::kSramSize;
constexpr std::uint32_t kSystemControlBase = sim::SystemControl::kBase;
constexpr std::uint32_t kSystemControlSize = sim::SystemControl::kSize;
constexpr int kRepeats = 3;  // the best of these is reported

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peripheral space that reads back what was written (0 before): a polled busy flag reads 0.
// Unicorn's side of the same is plain memory.
class EchoDevice final : public sim::Device {
 public:
  EchoDevice() : bytes_(kPeripheralSize) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
      value |= static_cast<std::uint32_t>(bytes_[offset + i]) << (8 * i);
    }
    return value;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    for (unsigned i = 0; i < size; ++i) {
      bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// What runs: flash contents (vector table included), where it ends, and the registers to start
// with beyond those reset loads.
struct Workload {
  std::string name;
  std::vector<std::uint8_t> flash;  // from address 0
  std::uint32_t end = 0;            // complete when the next instruction would be here
  std::optional<std::uint32_t> r0;
};

// Our core on the lockstep memory map, set up afresh for each pass.
struct OurBoard {
  Bus bus;
  sim::Scheduler scheduler;
  sim::Diagnostics diagnostics;
  EchoDevice device;
  Cpu cpu{bus, scheduler, diagnostics};

  explicit OurBoard(const Workload& w) {
    diagnostics.set_echo(false);
    bus.set_diagnostics(&diagnostics);
    bus.add_memory("flash", kFlashBase, kFlashSize, false);
    bus.add_memory("sram", kSramBase, kSramSize, true);
    bus.add_device("peripherals", kPeripheralBase, kPeripheralSize, &device);
    std::memcpy(bus.memory_at(kFlashBase), w.flash.data(), w.flash.size());
    cpu.set_skipping(false);  // the interpreter itself; board_speed shows skipping
    cpu.reset();
    if (w.r0) {
      cpu.set_reg(0, *w.r0);
    }
  }
};

struct UnicornBoard {
  std::vector<std::uint8_t> flash;
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kSramSize);
  std::vector<std::uint8_t> peripherals = std::vector<std::uint8_t>(kPeripheralSize);
  std::vector<std::uint8_t> system = std::vector<std::uint8_t>(kSystemControlSize);
  Unicorn uc;

  explicit UnicornBoard(const Workload& w) : flash(w.flash) {
    flash.resize(kFlashSize);
    uc.map_memory(kFlashBase, kFlashSize, flash.data());
    uc.map_memory(kSramBase, kSramSize, ram.data());
    uc.map_memory(kPeripheralBase, kPeripheralSize, peripherals.data());
    uc.map_memory(kSystemControlBase, kSystemControlSize, system.data());
    std::uint32_t sp = 0;
    std::uint32_t pc = 0;
    std::memcpy(&sp, flash.data(), 4);
    std::memcpy(&pc, flash.data() + 4, 4);
    uc.set_reg(13, sp);
    uc.set_reg(14, 0xFFFFFFFF);
    uc.set_reg(15, pc & ~1u);
    if (w.r0) {
      uc.set_reg(0, *w.r0);
    }
  }
};

struct Figures {
  std::uint64_t instructions = 0;
  Cycles cycles = 0;
  double seconds = 0;
  std::string problem;  // "" when the pass ended where it should
};

// Our core: an untimed pass with a breakpoint at the end finds the cycle count; the timed passes
// then run that many cycles with no breakpoint set, as a normal run does.
Figures run_ours(const Workload& w) {
  Figures f;
  Cycles until = 0;
  {
    OurBoard b(w);
    b.cpu.add_breakpoint(w.end);
    if (b.cpu.run(sim::kNever) != CpuStop::kBreakpoint) {
      f.problem = "our core did not reach the end";
      return f;
    }
    until = b.scheduler.now();
    f.instructions = b.cpu.instructions();
  }
  f.cycles = until;
  f.seconds = 1e30;
  for (int i = 0; i < kRepeats; ++i) {
    OurBoard b(w);
    const auto start = std::chrono::steady_clock::now();
    b.cpu.run(until);
    f.seconds = std::min(f.seconds, seconds_since(start));
    if (b.cpu.reg(15) != w.end || b.cpu.instructions() != f.instructions) {
      f.problem = "our core's timed pass ended elsewhere";
    }
  }
  return f;
}

void count_instruction(uc_engine*, std::uint64_t, std::uint32_t, void* user) {
  ++*static_cast<std::uint64_t*>(user);
}

// hooked: the timed passes also run a per-instruction code hook, the least a Unicorn-based board
// would need to keep device time in step with the instructions (there is no cycle model to ask).
Figures run_unicorn(const Workload& w, bool hooked) {
  Figures f;
  {
    UnicornBoard b(w);
    uc_hook hook;
    if (uc_hook_add(b.uc.handle(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&count_instruction),
                    &f.instructions, 1, 0) != UC_ERR_OK) {
      f.problem = "cannot add a code hook";
      return f;
    }
    const uc_err err = b.uc.run_until(w.end);
    if (err != UC_ERR_OK || b.uc.reg(15) != w.end) {
      f.problem = std::string("unicorn did not reach the end: ") + uc_strerror(err);
      return f;
    }
  }
  f.seconds = 1e30;
  for (int i = 0; i < kRepeats; ++i) {
    UnicornBoard b(w);
    std::uint64_t hooked_count = 0;
    uc_hook timed_hook;
    if (hooked && uc_hook_add(b.uc.handle(), &timed_hook, UC_HOOK_CODE,
                              reinterpret_cast<void*>(&count_instruction), &hooked_count, 1,
                              0) != UC_ERR_OK) {
      f.problem = "cannot add a code hook";
      return f;
    }
    const auto start = std::chrono::steady_clock::now();
    const uc_err err = b.uc.run_until(w.end);
    f.seconds = std::min(f.seconds, seconds_since(start));
    if (err != UC_ERR_OK || b.uc.reg(15) != w.end) {
      f.problem = "unicorn's timed pass ended elsewhere";
    }
  }
  return f;
}

void print_row(const char* engine, const Figures& f, Cycles cycles) {
  const double mips = static_cast<double>(f.instructions) / f.seconds / 1e6;
  const double mcps = static_cast<double>(cycles) / f.seconds / 1e6;
  const double real_time = sim::seconds_from_cycles(cycles) / f.seconds;
  std::printf(
      "  %-8s %12llu instr  %8.4f s  %8.1f M instr/s  %8.1f M cycles/s  %7.1f x real time\n",
      engine, static_cast<unsigned long long>(f.instructions), f.seconds, mips, mcps, real_time);
}

bool measure(const Workload& w) {
  const Figures ours = run_ours(w);
  const Figures theirs = run_unicorn(w, false);
  const Figures hooked = run_unicorn(w, true);
  std::printf("%s (%.3f s of chip time)\n", w.name.c_str(), sim::seconds_from_cycles(ours.cycles));
  if (!ours.problem.empty() || !theirs.problem.empty() || !hooked.problem.empty()) {
    std::printf("  not measured: %s%s%s\n", ours.problem.c_str(), theirs.problem.c_str(),
                hooked.problem.c_str());
    return false;
  }
  print_row("ours", ours, ours.cycles);
  print_row("unicorn", theirs, ours.cycles);
  print_row("uc+hook", hooked, ours.cycles);
  if (ours.instructions != theirs.instructions) {
    std::printf("  note: the engines counted different instructions (%llu vs %llu)\n",
                static_cast<unsigned long long>(ours.instructions),
                static_cast<unsigned long long>(theirs.instructions));
  }
  const double our_rate = static_cast<double>(ours.instructions) / ours.seconds;
  const double their_rate = static_cast<double>(theirs.instructions) / theirs.seconds;
  const double hooked_rate = static_cast<double>(hooked.instructions) / hooked.seconds;
  std::printf("  ratio ours / unicorn: %.2f   ours / unicorn with a code hook: %.2f\n\n",
              our_rate / their_rate, our_rate / hooked_rate);
  return true;
}

// Little-endian halfwords and words into a flash image.
struct Assembler {
  std::vector<std::uint8_t> bytes;
  explicit Assembler(std::uint32_t entry) : bytes(kFlashSize) {
    word(0, kSramBase + kSramSize);
    word(4, entry | 1);
  }
  void half(std::uint32_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void word(std::uint32_t at, std::uint32_t v) {
    half(at, static_cast<std::uint16_t>(v));
    half(at + 2, static_cast<std::uint16_t>(v >> 16));
  }
  void code(std::uint32_t at, std::initializer_list<std::uint16_t> hws) {
    for (const std::uint16_t h : hws) {
      half(at, h);
      at += 2;
    }
  }
};

// The instructions of the firmware's CyDelay, with r0 milliseconds; it ends where CyDelay
// returns.
Workload busy_loop(std::uint32_t ms) {
  constexpr std::uint32_t kBase = 0x100;
  Assembler a(kBase);
  a.code(kBase, {
                    0x2800,  // cmp r0, #0
                    0xD004,  // beq done
                    0x4902,  // 1: ldr r1, =5999
                    0x3901,  // 2: subs r1, #1
                    0xD1FD,  // bne 2b
                    0x3801,  // subs r0, #1
                    0xD1FA,  // bne 1b
                    0xE7FE,  // done: (CyDelay returns here; the run ends first)
                });
  a.word(kBase + 0x10, 5999);
  char name[64];
  std::snprintf(name, sizeof name, "busy loop: CyDelay(%u)", ms);
  return Workload{name, a.bytes, kBase + 0xE, ms};
}

// A load, arithmetic and store loop over the first 256 bytes of RAM, r0 passes.
Workload ram_loop(std::uint32_t passes) {
  constexpr std::uint32_t kBase = 0x100;
  Assembler a(kBase);
  a.code(kBase, {
                    0x4B07,  // ldr r3, =0x20000000
                    0x4D08,  // ldr r5, =0x20000000
                    0x0002,  // movs r2, r0
                    0x2000,  // movs r0, #0
                    0x6819,  // 1: ldr r1, [r3]
                    0x1840,  // adds r0, r0, r1
                    0x4050,  // eors r0, r2
                    0x00C4,  // lsls r4, r0, #3
                    0x605C,  // str r4, [r3, #4]
                    0x3304,  // adds r3, #4
                    0xB2DB,  // uxtb r3, r3
                    0x432B,  // orrs r3, r5
                    0x3A01,  // subs r2, #1
                    0xD1F5,  // bne 1b
                    0xE7FE,  // done
                });
  a.word(kBase + 0x20, kSramBase);
  a.word(kBase + 0x24, kSramBase);
  char name[64];
  std::snprintf(name, sizeof name, "RAM loop: %u passes of 10 instructions", passes);
  return Workload{name, a.bytes, kBase + 0x1C, passes};
}

// The image from reset to the return of its first CyDelay of a second or more. Empty when the
// image has no such call (the problem is reported on stderr).
std::optional<Workload> image_start_up(const sim::ElfImage& image) {
  Workload w;
  w.name = "firmware image " + image.path + ", reset to the end of the long start-up delay";
  w.flash.resize(kFlashSize);
  {
    Bus bus;
    bus.add_memory("flash", kFlashBase, kFlashSize, false);
    bus.add_memory("sram", kSramBase, kSramSize, true);
    sim::load_into(bus, image);
    std::memcpy(w.flash.data(), bus.memory_at(kFlashBase), kFlashSize);
  }
  const sim::ElfSymbol* delay = image.symbol("CyDelay");
  if (delay == nullptr) {
    std::fprintf(stderr, "core_speed: %s: no CyDelay symbol, so no start-up delay to time to\n",
                 image.path.c_str());
    return std::nullopt;
  }
  OurBoard b(w);
  b.cpu.add_breakpoint(delay->address);
  for (int calls = 0; calls < 1000; ++calls) {
    if (b.cpu.run(sim::kCpuHz * 60) != CpuStop::kBreakpoint) {
      break;
    }
    if (b.cpu.reg(0) >= 1000) {
      w.end = b.cpu.reg(14) & ~1u;
      return w;
    }
    b.cpu.remove_breakpoint(delay->address);
    b.cpu.step();
    b.cpu.add_breakpoint(delay->address);
  }
  std::fprintf(stderr, "core_speed: %s: no CyDelay of a second or more in its start-up\n",
               image.path.c_str());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = TRIVANE_FIRMWARE_ELF;
  bool path_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf("usage: %s [IMAGE]\n  IMAGE  firmware ELF to time (default %s)\n", argv[0],
                  TRIVANE_FIRMWARE_ELF);
      return 0;
    }
    if (arg.starts_with("-") || path_given) {
      std::fprintf(stderr, "core_speed: unexpected argument '%s' (usage: core_speed [IMAGE])\n",
                   arg.c_str());
      return 2;
    }
    path = arg;
    path_given = true;
  }

  // The image is checked before anything is measured, so a wrong path fails at once.
  std::optional<sim::ElfImage> image;
  if (std::filesystem::exists(path)) {
    try {
      image = sim::load_elf(path);
    } catch (const sim::ElfError& e) {
      std::fprintf(stderr, "core_speed: %s\n", e.what());
      return 1;
    }
  } else if (path_given) {
    std::fprintf(stderr, "core_speed: no firmware image at %s\n", path.c_str());
    return 1;
  }

  std::printf(
      "our Cortex-M0 core against Unicorn (QEMU's translator, no cycle model), same code, "
      "best of %d passes\n\n",
      kRepeats);
  bool ok = measure(busy_loop(1000));
  ok = measure(ram_loop(2'000'000)) && ok;
  if (!image) {
    std::printf("firmware image: skipped, no image at %s (make firmware builds it)\n",
                path.c_str());
  } else if (const std::optional<Workload> w = image_start_up(*image)) {
    ok = measure(*w) && ok;
  } else {
    ok = false;
  }
  return ok ? 0 : 1;
}
