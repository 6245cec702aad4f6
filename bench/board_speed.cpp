// Speed of the whole board on the firmware image, with skipping of what the firmware waits on
// and without, measured in one run: virtual time per wall time (real-time factor) under the
// loads a user puts on it, and the image's idle main loop against Unicorn's JIT running the same
// instruction stream without devices. Not a test: it prints figures.
//
//   board_speed [IMAGE]     IMAGE defaults to the firmware image of the build
//   board_speed --profile N SECONDS [IMAGE]
//                           runs only load N (0 idle .. 5 lines all shown) with skipping for
//                           SECONDS of virtual time, for a profiler; --profile-no-skip without
//   board_speed --poll gpio|reads-in-ram|ram N [IMAGE]
//                           runs N passes of the display's busy poll (the firmware's access
//                           sequence) from flash, its accesses to GPIO port 1, its reads only
//                           from SRAM, or all to SRAM, for callgrind (scripts/host-instructions)
//
// The runs callgrind counts are in run_load and run_poll (scripts/host-instructions counts only
// inside them, so the start-up is not in the figures).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "chip/memory_map.hpp"
#include "core/cpu.hpp"
#include "elf/elf.hpp"
#include "test/diff_unicorn.hpp"

namespace {

using sim::Board;
using sim::Cycles;
using sim::kCpuHz;

constexpr Cycles kMs = kCpuHz / 1000;
constexpr Cycles kChunk = 10 * kMs;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the user does at the start of each period of a load, given the period's number.
using Load = std::function<void(Board&, std::uint64_t period)>;

struct Scenario {
  const char* name;
  Load load;
  Cycles period = kChunk;
};

std::vector<std::uint8_t> text_line(std::size_t n) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < n; ++i) {
    bytes.push_back(static_cast<std::uint8_t>('a' + i % 26));
  }
  bytes.push_back('\r');
  return bytes;
}

// Frames of a text line of `n` characters and its CR at 115200 bit/s (10 bits each).
constexpr Cycles line_cycles(std::size_t n) {
  return static_cast<Cycles>((n + 1) * 10 * kCpuHz / 115200);
}
// The idle line the firmware needs after a line of 20 characters to show the next (it does not
// read the receive FIFO while it draws a line).
constexpr Cycles kShowingGap = 2 * kMs;

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> list = {
      {"idle", [](Board&, std::uint64_t) {}},
      {"one knob (a step every 5 ms)", [](Board& b, std::uint64_t) { b.encoder_step(1, 1); },
       kChunk / 2},
      {"three knobs (a step each every 5 ms)",
       [](Board& b, std::uint64_t) {
         for (int enc = 0; enc < 3; ++enc) {
           b.encoder_step(enc, 1);
         }
       },
       kChunk / 2},
      {"a serial line every 100 ms",
       [](Board& b, std::uint64_t chunk) {
         if (chunk % 10 == 0) {
           b.serial_send(text_line(20));
         }
       }},
      {"full serial stream (115200 bit/s)",
       [](Board& b, std::uint64_t) {
         while (b.serial_idle_at() < b.now() + kChunk) {
           b.serial_send(text_line(40));
         }
       }},
      {"20-character lines 2 ms apart (all shown)",
       [](Board& b, std::uint64_t) { b.serial_send(text_line(20)); },
       line_cycles(20) + kShowingGap},
  };
  return list;
}

// Runs `seconds` of virtual time of the scenario on `board`: the load at the start of each of
// its periods. Not inlined: callgrind counts the host instructions inside it.
[[gnu::noinline]] void run_load(Board& board, const Scenario& s, double seconds) {
  const Cycles end = board.now() + static_cast<Cycles>(seconds * static_cast<double>(kCpuHz));
  for (std::uint64_t n = 0; board.now() < end; ++n) {
    s.load(board, n);
    // In runs of at most 5 ms, as a front end runs the board in slices.
    const Cycles period_end = std::min(end, board.now() + s.period);
    while (board.now() < period_end) {
      if (board.run_until(std::min(period_end, board.now() + kChunk / 2)) == Board::Stop::kFault) {
        return;
      }
    }
  }
}

// Runs `seconds` of virtual time of the scenario on a copy of `start`; answers the real-time
// factor.
double real_time_factor(const Board& start, const Scenario& s, bool skipping, double seconds,
                        Board* end = nullptr) {
  Board board = start;
  board.set_skipping(skipping);
  board.diagnostics().set_echo(false);
  board.serial_bit_rate(115200);
  const auto begin = std::chrono::steady_clock::now();
  run_load(board, s, seconds);
  const double wall = seconds_since(begin);
  if (end != nullptr) {
    *end = board;
  }
  return seconds / wall;
}

// ---- the display's busy poll as a guest loop, for counting the host cost of a device access

// Thumb encodings of the instructions the loop is made of.
namespace thumb {
constexpr std::uint16_t ldr(unsigned rt, unsigned rn, unsigned offset) {
  return static_cast<std::uint16_t>(0x6800u | (offset / 4) << 6 | rn << 3 | rt);
}
constexpr std::uint16_t str(unsigned rt, unsigned rn, unsigned offset) {
  return static_cast<std::uint16_t>(0x6000u | (offset / 4) << 6 | rn << 3 | rt);
}
constexpr std::uint16_t movs(unsigned rd, unsigned imm) {
  return static_cast<std::uint16_t>(0x2000u | rd << 8 | imm);
}
constexpr std::uint16_t orrs(unsigned rd, unsigned rm) {
  return static_cast<std::uint16_t>(0x4300u | rm << 3 | rd);
}
constexpr std::uint16_t bics(unsigned rd, unsigned rm) {
  return static_cast<std::uint16_t>(0x4380u | rm << 3 | rd);
}
constexpr std::uint16_t lsls(unsigned rd, unsigned rm, unsigned imm) {
  return static_cast<std::uint16_t>(imm << 6 | rm << 3 | rd);
}
constexpr std::uint16_t lsrs(unsigned rd, unsigned rm, unsigned imm) {
  return static_cast<std::uint16_t>(0x0800u | imm << 6 | rm << 3 | rd);
}
constexpr std::uint16_t subs(unsigned rd, unsigned imm) {
  return static_cast<std::uint16_t>(0x3800u | rd << 8 | imm);
}
// bne from the halfword at index `from` to the one at index `to`.
constexpr std::uint16_t bne(std::size_t from, std::size_t to) {
  const auto offset = static_cast<std::int32_t>(to) - static_cast<std::int32_t>(from) - 2;
  return static_cast<std::uint16_t>(0xD100u | (static_cast<std::uint32_t>(offset) & 0xFFu));
}
constexpr std::uint16_t kNop = 0x46C0;  // mov r8, r8, as the firmware's delays
constexpr std::uint16_t kCpsidI = 0xB672;
constexpr std::uint16_t kR0FromR8 = 0x4640;  // mov r0, r8
}  // namespace thumb

// Where the poll's reads and writes go: all to GPIO port 1 (the firmware's poll), reads from a
// copy of its registers in SRAM and writes to GPIO, or all to the copy. The differences of the
// three give the cost of a GPIO read and of a GPIO write beyond the same access to SRAM.
enum class PollTarget { kGpio, kReadsInRam, kRam };

constexpr std::uint32_t kLcdPort = sim::chip::kGpioBase + 0x100;  // GPIO port 1
constexpr std::uint32_t kDr = 0x00;
constexpr std::uint32_t kPs = 0x04;
constexpr std::uint32_t kPc = 0x08;
// The firmware's display bus: E, R/W, the pins it owns, and the drive modes of DB4-DB7 (digital
// input and strong) in PC.
constexpr unsigned kE = 0x10;
constexpr unsigned kRw = 0x40;
constexpr unsigned kBusMask = 0x7F;
constexpr std::uint32_t kDataInput = 0x249;
constexpr std::uint32_t kDataStrong = 0xDB6;
// Reads and writes of one pass, as the firmware's busy poll makes them.
constexpr unsigned kPollReads = 5;
constexpr unsigned kPollWrites = 8;
constexpr std::uint32_t kUnmapped = 0x3000'0000;

// One pass of the wait inlined in the firmware's WriteByte, with its bus delays and the call
// and return of its read cycles as nops: read DR, read PC, write PC (data lines in), write DR
// (R/W up), two read nibbles (E up, read PS, E down), DR back, PC back; r4 counts the passes.
// Registers: r1 and r2 the input and strong data modes, r5 where reads go, r6 where writes go,
// r8 an unmapped address.
std::vector<std::uint16_t> poll_code() {
  using namespace thumb;
  std::vector<std::uint16_t> c;
  const auto nops = [&c](int n) { c.insert(c.end(), static_cast<std::size_t>(n), kNop); };
  c.push_back(kCpsidI);  // no interrupt in the counted passes
  const std::size_t loop = c.size();
  c.push_back(movs(0, kBusMask));
  c.push_back(ldr(7, 5, kDr));  // read DR
  c.push_back(bics(7, 0));      // the other pins of the port
  c.push_back(ldr(3, 5, kPc));  // read PC
  c.push_back(lsrs(3, 3, 12));
  c.push_back(lsls(3, 3, 12));
  c.push_back(orrs(3, 1));
  c.push_back(str(3, 6, kPc));  // write PC: DB4-DB7 in
  c.push_back(movs(0, kRw));
  c.push_back(orrs(0, 7));
  c.push_back(str(0, 6, kDr));  // write DR: R/W up
  nops(2);
  for (int nibble = 0; nibble < 2; ++nibble) {
    nops(4);  // the call
    c.push_back(movs(3, kE));
    c.push_back(orrs(3, 0));
    c.push_back(str(3, 6, kDr));  // E up
    nops(6);
    c.push_back(ldr(3, 5, kPs));  // read PS
    nops(2);
    c.push_back(str(0, 6, kDr));  // E down
    nops(8 + 3);                  // the delay and the return
  }
  c.push_back(str(7, 6, kDr));  // write DR: R/W down
  nops(2);
  c.push_back(ldr(3, 5, kPc));  // read PC
  c.push_back(lsrs(3, 3, 12));
  c.push_back(lsls(3, 3, 12));
  c.push_back(orrs(3, 2));
  c.push_back(str(3, 6, kPc));  // write PC: DB4-DB7 out
  nops(8);
  c.push_back(subs(4, 1));
  c.push_back(bne(c.size(), loop));
  // The end: a read where nothing is mapped stops the run with a fault (a breakpoint would run
  // the core in its debugging mode, which is not the path the figures are about).
  c.push_back(kR0FromR8);
  c.push_back(ldr(0, 0, 0));
  return c;
}

// Runs the board until the poll loop ends. Not inlined: callgrind counts the host instructions
// inside it.
[[gnu::noinline]] Board::Stop run_poll(Board& board, Cycles limit) { return board.run_for(limit); }

// Places the poll in unused flash and runs `passes` of it on `board` (which must be in thread
// mode, its display idle); false, with a message, when the loop did not run as planned.
bool poll_passes(Board& board, PollTarget target, std::uint32_t passes) {
  const std::vector<std::uint16_t> code = poll_code();
  const std::uint32_t at = sim::chip::kFlashBase + sim::chip::kFlashSize - 0x400;
  for (std::uint32_t a = at; a < at + 0x400; a += 4) {
    if (board.read_memory(a, 4) != 0) {
      std::fprintf(stderr, "board_speed: the image uses flash at 0x%08x, where the poll goes\n", a);
      return false;
    }
  }
  for (std::size_t i = 0; i < code.size(); ++i) {
    board.write_memory(at + static_cast<std::uint32_t>(2 * i), code[i], 2);
  }
  const std::uint32_t end = at + static_cast<std::uint32_t>(2 * (code.size() - 1));
  // The copy of port 1's registers: just past the image's static data, below the stack.
  const std::optional<std::uint32_t> bss_end = board.symbol("__bss_end");
  if (!bss_end) {
    std::fprintf(stderr, "board_speed: the image has no __bss_end symbol\n");
    return false;
  }
  const std::uint32_t copy = (*bss_end + 15) & ~15u;
  for (const std::uint32_t reg : {kDr, kPs, kPc}) {
    std::uint32_t value = 0;
    std::string why;
    if (!board.debug_read(kLcdPort + reg, value, why)) {
      std::fprintf(stderr, "board_speed: %s\n", why.c_str());
      return false;
    }
    board.write_memory(copy + reg, value, 4);
  }
  board.set_reg(1, kDataInput);
  board.set_reg(2, kDataStrong);
  board.set_reg(4, passes);
  board.set_reg(5, target == PollTarget::kGpio ? kLcdPort : copy);
  board.set_reg(6, target == PollTarget::kRam ? copy : kLcdPort);
  board.set_reg(8, kUnmapped);
  board.set_reg(Board::kPc, at);
  const std::size_t misuses = board.diagnostics().misuse_count();
  const Board::Stop stop = run_poll(board, Cycles{passes} * 1000);
  const std::optional<Board::Fault> fault = board.fault();
  // The one misuse is the bus's report of the unmapped read at the end.
  if (stop != Board::Stop::kFault || !fault || fault->pc != end ||
      board.diagnostics().misuse_count() != misuses + 1) {
    std::fprintf(stderr, "board_speed: the poll loop stopped at 0x%08x before its end\n",
                 fault ? fault->pc : board.reg(Board::kPc));
    for (const sim::Report& r : board.diagnostics().reports()) {
      std::fprintf(stderr, "  %s\n", sim::Diagnostics::format(r).c_str());
    }
    return false;
  }
  return true;
}

struct PassCounter {
  std::uint64_t passes = 0;
  std::uint64_t stop_after = 0;
};

void count_pass(uc_engine* uc, std::uint64_t, std::uint32_t, void* user) {
  auto* c = static_cast<PassCounter*>(user);
  if (++c->passes == c->stop_after) {
    uc_emu_stop(uc);
  }
}

// Unicorn from the board's state in thread mode: flash, SRAM and registers, run without devices
// (no tick comes, so the idle pass repeats). With `pass_entry`, it runs at full JIT speed with a
// code hook only there and stops after `passes` entries; else it runs `instructions`, which
// Unicorn counts with a hook of its own.
double unicorn_seconds(const Board& board, const sim::ElfImage& image, std::uint64_t instructions,
                       std::uint32_t pass_entry = 0, std::uint64_t passes = 0) {
  using sim::chip::kFlashBase;
  using sim::chip::kFlashSize;
  using sim::chip::kSramBase;
  using sim::chip::kSramSize;
  std::vector<std::uint8_t> flash(kFlashSize);
  {
    sim::Bus bus;
    bus.add_memory("flash", kFlashBase, kFlashSize, false);
    bus.add_memory("sram", kSramBase, kSramSize, true);
    sim::load_into(bus, image);
    std::memcpy(flash.data(), bus.memory_at(kFlashBase), kFlashSize);
  }
  std::vector<std::uint8_t> ram(kSramSize);
  for (std::uint32_t a = 0; a < kSramSize; a += 4) {
    const std::uint32_t w = board.read_memory(kSramBase + a, 4);
    std::memcpy(ram.data() + a, &w, 4);
  }
  std::vector<std::uint8_t> peripherals(sim::chip::kPeripheralSize);
  std::vector<std::uint8_t> system(sim::SystemControl::kSize);
  sim::diff::Unicorn uc;
  uc.map_memory(kFlashBase, kFlashSize, flash.data());
  uc.map_memory(kSramBase, kSramSize, ram.data());
  uc.map_memory(sim::chip::kPeripheralBase, sim::chip::kPeripheralSize, peripherals.data());
  uc.map_memory(sim::SystemControl::kBase, sim::SystemControl::kSize, system.data());
  for (unsigned r = 0; r < 16; ++r) {
    uc.set_reg(r, board.cpu().reg(r));
  }
  uc.set_flags(board.cpu().xpsr() & 0xF000'0000u);
  PassCounter counter{0, passes};
  uc_hook hook;
  if (pass_entry != 0 &&
      uc_hook_add(uc.handle(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&count_pass), &counter,
                  pass_entry, pass_entry) != UC_ERR_OK) {
    std::fprintf(stderr, "board_speed: cannot add a code hook\n");
    return -1;
  }
  const auto begin = std::chrono::steady_clock::now();
  const uc_err err =
      uc_emu_start(uc.handle(), board.cpu().reg(15) | 1u, 0, 0, pass_entry != 0 ? 0 : instructions);
  const double s = seconds_since(begin);
  if (err != UC_ERR_OK) {
    std::fprintf(stderr, "board_speed: unicorn stopped: %s\n", uc_strerror(err));
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::size_t> profile;
  double profile_seconds = 0;
  bool profile_skipping = true;
  if (argc >= 4 &&
      (std::strcmp(argv[1], "--profile") == 0 || std::strcmp(argv[1], "--profile-no-skip") == 0)) {
    profile_skipping = std::strcmp(argv[1], "--profile") == 0;
    profile = std::strtoul(argv[2], nullptr, 10);
    profile_seconds = std::strtod(argv[3], nullptr);
    if (*profile >= scenarios().size() || profile_seconds <= 0) {
      std::fprintf(stderr, "board_speed: --profile takes a load 0 to %zu and seconds > 0\n",
                   scenarios().size() - 1);
      return 1;
    }
    argv += 3;
    argc -= 3;
  }
  std::optional<PollTarget> poll;
  std::uint32_t poll_count = 0;
  if (argc >= 4 && std::strcmp(argv[1], "--poll") == 0) {
    const std::string target = argv[2];
    poll = target == "gpio"           ? PollTarget::kGpio
           : target == "reads-in-ram" ? PollTarget::kReadsInRam
           : target == "ram"          ? std::optional<PollTarget>(PollTarget::kRam)
                                      : std::nullopt;
    char* rest = nullptr;
    poll_count = static_cast<std::uint32_t>(std::strtoul(argv[3], &rest, 10));
    if (!poll || *rest != '\0' || poll_count == 0 || poll_count > 1'000'000) {
      std::fprintf(stderr,
                   "board_speed: --poll takes gpio, reads-in-ram or ram and a pass count from 1 "
                   "to 1000000, not %s %s\n",
                   argv[2], argv[3]);
      return 1;
    }
    argv += 3;
    argc -= 3;
  }
  const std::string path = argc > 1 ? argv[1] : TRIVANE_FIRMWARE_ELF;
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr, "board_speed: no firmware image at %s (make firmware builds it)\n",
                 path.c_str());
    return 1;
  }
  std::optional<Board> powered;
  sim::ElfImage image;
  try {
    powered.emplace(path);
    image = sim::load_elf(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "board_speed: %s\n", e.what());
    return 1;
  }
  Board started = *powered;
  started.diagnostics().set_echo(false);
  started.run_until(3500 * kMs);
  if (poll) {
    Board b = started;
    b.set_skipping(false);
    while ((b.cpu().xpsr() & 0x3F) != 0) {
      b.cpu().step();
    }
    const std::uint64_t before = b.cpu().instructions();
    const Cycles start = b.now();
    if (!poll_passes(b, *poll, poll_count)) {
      return 1;
    }
    std::printf(
        "%u passes of the busy poll: %u reads, %u writes each; %llu instructions, %llu "
        "cycles\n",
        poll_count, kPollReads, kPollWrites,
        static_cast<unsigned long long>(b.cpu().instructions() - before),
        static_cast<unsigned long long>(b.now() - start));
    return 0;
  }
  if (profile) {
    const Scenario& s = scenarios()[*profile];
    Board after = started;
    std::printf("%s: %.1fx real time\n", s.name,
                real_time_factor(started, s, profile_skipping, profile_seconds, &after));
    // What was left to interpret, per millisecond of virtual time.
    const auto& before = started.cpu().skip_counts();
    const auto& now = after.cpu().skip_counts();
    const double ms = profile_seconds * 1000;
    const double all =
        static_cast<double>(after.cpu().instructions() - started.cpu().instructions());
    const double skipped = static_cast<double>(now.instructions - before.instructions);
    std::printf("  per ms: %.0f instructions, %.0f interpreted, %.2f passes recorded\n", all / ms,
                (all - skipped) / ms, static_cast<double>(now.recorded - before.recorded) / ms);
    std::printf(
        "  per ms: %.1f passes skipped, %.2f skips on a kept verdict, %.2f passes verified, "
        "%.2f events run while a skip went on\n",
        static_cast<double>(now.passes - before.passes) / ms,
        static_cast<double>(now.kept - before.kept) / ms,
        static_cast<double>(now.verified - before.verified) / ms,
        static_cast<double>(now.crossed - before.crossed) / ms);
    // Every loop seen since power-on: what the detector took and what it declined.
    std::vector<sim::Cpu::LoopStats> loops = after.cpu().loop_stats();
    std::sort(loops.begin(), loops.end(), [](const auto& a, const auto& b) {
      return a.recorded + a.skipped > b.recorded + b.skipped;
    });
    std::printf("  %-10s %-34s %-8s %10s %10s %12s\n", "branch", "in", "kind", "recorded", "idle",
                "skipped");
    for (const auto& l : loops) {
      const Board::Function* f = after.function_at(l.branch);
      const Board::SourceLine* line = after.source_line(l.branch);
      std::string where = f != nullptr ? f->name : "?";
      if (line != nullptr) {
        where += ":" + std::to_string(line->line);
      }
      std::printf("  0x%08x %-34.34s %-8s %10llu %10llu %12llu\n", l.branch, where.c_str(),
                  l.counting ? "counting" : "pass", static_cast<unsigned long long>(l.recorded),
                  static_cast<unsigned long long>(l.idle),
                  static_cast<unsigned long long>(l.skipped));
    }
    return 0;
  }

  std::printf(
      "whole board on the image, from 3.5 s (after the start-up screen); real-time factor\n");
  std::printf("  %-40s %12s %12s %8s\n", "load", "skipping", "no skipping", "ratio");
  for (const Scenario& s : scenarios()) {
    Board after = started;
    const double on = real_time_factor(started, s, true, 10.0, &after);
    const double off = real_time_factor(started, s, false, 1.0);
    std::printf("  %-40s %11.1fx %11.1fx %7.1fx\n", s.name, on, off, on / off);
    // A stream faster than the firmware takes loses lines in receive overflows.
    const std::uint64_t lost =
        after.serial_overflows().characters - started.serial_overflows().characters;
    if (lost > 0) {
      std::printf("    (%llu characters lost in receive overflows)\n",
                  static_cast<unsigned long long>(lost));
    }
  }

  // The image's own work against Unicorn's JIT.
  std::printf(
      "\nthe image against Unicorn's JIT (no cycle model, no devices), instructions per "
      "wall second\n");
  {
    // Reset to the end of the 3 s start-up delay: the board runs it with its devices.
    Board b = *powered;
    b.diagnostics().set_echo(false);
    const Cycles end = 3000 * kMs + 50 * kMs;
    Board plain = b;
    plain.set_skipping(false);
    auto begin = std::chrono::steady_clock::now();
    b.run_until(end);
    const double ours = seconds_since(begin);
    begin = std::chrono::steady_clock::now();
    plain.run_until(end);
    const double off = seconds_since(begin);
    const double theirs = unicorn_seconds(*powered, image, b.cpu().instructions());
    const double n = static_cast<double>(b.cpu().instructions());
    std::printf("  reset to %.2f s (the start-up delay): %llu instructions\n",
                sim::seconds_from_cycles(end), static_cast<unsigned long long>(n));
    std::printf("    ours, skipping %10.4f s   ours, no skipping %8.4f s   unicorn %8.4f s\n", ours,
                off, theirs);
    std::printf("    ratio ours / unicorn: %.1f with skipping, %.2f without\n", theirs / ours,
                theirs / off);
  }
  {
    // 10 s of the idle main loop: Unicorn runs as many instructions from the same state, where
    // no tick interrupts its idle pass.
    Board b = started;
    while ((b.cpu().xpsr() & 0x3F) != 0) {
      b.cpu().step();
    }
    const Board at_loop = b;
    const std::uint64_t before = b.cpu().instructions();
    auto begin = std::chrono::steady_clock::now();
    b.run_for(10 * kCpuHz);
    const double ours = seconds_since(begin);
    Board plain = at_loop;
    plain.set_skipping(false);
    begin = std::chrono::steady_clock::now();
    plain.run_for(kCpuHz);
    const double off = seconds_since(begin) * 10;
    const std::uint64_t n = b.cpu().instructions() - before;
    // One idle pass: from one entry of the pass function to the next, the shortest of a few.
    const sim::ElfSymbol* entry = image.symbol("main_loop_pass");
    if (entry == nullptr) {
      std::printf("  10 s of the idle main loop: no main_loop_pass symbol, not measured\n");
      return 0;
    }
    std::uint64_t per_pass = ~std::uint64_t{0};
    {
      Board probe = at_loop;
      probe.cpu().add_breakpoint(entry->address);
      probe.run_for(kCpuHz);
      for (int i = 0; i < 20; ++i) {
        const std::uint64_t at = probe.cpu().instructions();
        probe.run_for(kCpuHz);
        per_pass = std::min(per_pass, probe.cpu().instructions() - at);
      }
    }
    const double theirs = unicorn_seconds(at_loop, image, 0, entry->address, n / per_pass);
    std::printf("  10 s of the idle main loop: %llu instructions (%llu an idle pass)\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(per_pass));
    std::printf("    ours, skipping %10.4f s   ours, no skipping %8.4f s   unicorn %8.4f s\n", ours,
                off, theirs);
    std::printf(
        "    ratio ours / unicorn: %.1f with skipping, %.2f without (1 s run, x10; unicorn "
        "runs as many instructions)\n",
        theirs / ours, theirs / off);
  }
  return 0;
}
