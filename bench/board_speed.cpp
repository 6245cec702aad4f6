// Speed of the whole board on the firmware image, with skipping of what the firmware waits on
// and without, measured in one run: virtual time per wall time (real-time factor) under the
// loads a user puts on it, and the image's idle main loop against Unicorn's JIT running the same
// instruction stream without devices. Not a test: it prints figures.
//
//   board_speed [IMAGE]     IMAGE defaults to the firmware image of the build
//   board_speed --profile N SECONDS [IMAGE]
//                           runs only load N (0 idle .. 4 full stream) with skipping for
//                           SECONDS of virtual time, for a profiler; --profile-no-skip without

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

// What the user does during one 10 ms chunk, given the chunk's number.
using Load = std::function<void(Board&, std::uint64_t chunk)>;

struct Scenario {
  const char* name;
  Load load;
  bool twice = false;  // also in the middle of each chunk
};

std::vector<std::uint8_t> text_line(std::size_t n) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < n; ++i) {
    bytes.push_back(static_cast<std::uint8_t>('a' + i % 26));
  }
  bytes.push_back('\r');
  return bytes;
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> list = {
      {"idle", [](Board&, std::uint64_t) {}},
      {"one knob (a step every 5 ms)", [](Board& b, std::uint64_t) { b.encoder_step(1, 1); }, true},
      {"three knobs (a step each every 5 ms)",
       [](Board& b, std::uint64_t) {
         for (int enc = 0; enc < 3; ++enc) {
           b.encoder_step(enc, 1);
         }
       },
       true},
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
  };
  return list;
}

// Runs `seconds` of virtual time of the scenario on a copy of `start`; answers the real-time
// factor. Knob steps come twice per chunk (every 5 ms).
double real_time_factor(const Board& start, const Scenario& s, bool skipping, double seconds,
                        Board* end = nullptr) {
  Board board = start;
  board.set_skipping(skipping);
  board.diagnostics().set_echo(false);
  board.serial_baud(115200);
  const auto chunks = static_cast<std::uint64_t>(seconds * 100);
  const auto begin = std::chrono::steady_clock::now();
  for (std::uint64_t c = 0; c < chunks; ++c) {
    s.load(board, c);
    board.run_for(kChunk / 2);
    if (s.twice) {
      s.load(board, c);
    }
    board.run_for(kChunk / 2);
  }
  const double wall = seconds_since(begin);
  if (end != nullptr) {
    *end = board;
  }
  return seconds / wall;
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
    const double on = real_time_factor(started, s, true, 10.0);
    const double off = real_time_factor(started, s, false, 1.0);
    std::printf("  %-40s %11.1fx %11.1fx %7.1fx\n", s.name, on, off, on / off);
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
