// Serial fuzzing of the real image against the reference receiver: seeded random streams
// (stream.hpp) sent through the board's serial peer and UART model from a snapshot taken after
// start-up, with the screen compared where the reference predicts it and invariants checked
// everywhere: no firmware fault, no hardware misuse, no storm of receive interrupts, no line
// shown that is not made of characters sent.
//
//   serial_fuzz [--streams N] [--seed S] [--jobs J] [--repro-dir DIR] [--firmware ELF]
//
// N defaults to TRIVANE_SERIAL_STREAMS or 12. Stream i has seed S + i. A stream that breaks a
// check prints its seed and what broke, and writes DIR/serial_fuzz_SEED.scn, a scenario script
// that replays it from power-on with trivane-sim. Exits 1 when any stream broke a check.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/board.hpp"
#include "reference.hpp"
#include "scenario/screen_text.hpp"
#include "scenario/script.hpp"
#include "stream.hpp"

#ifndef TRIVANE_FIRMWARE_ELF
#error "TRIVANE_FIRMWARE_ELF names the image under test"
#endif

namespace trivane::serial_fuzz {
namespace {

// The snapshot: power-on, then the start-up screen, then the drawn rows; a whole number of
// microseconds, so a script's wait reaches the same cycle.
constexpr sim::Cycles kStartAt = 3200 * kMs;

std::string encoder_row(int enc) {
  char row[32];
  std::snprintf(row, sizeof row, "enc:%i v:%5u c:%-4i", enc, 32768u, 0);
  return row;
}

Screen started_screen() {
  return {"Trivane Dial Monitor", encoder_row(0), encoder_row(1), encoder_row(2)};
}

std::string seed_text(std::uint64_t seed) {
  char s[32];
  std::snprintf(s, sizeof s, "0x%016llx", static_cast<unsigned long long>(seed));
  return s;
}

std::string screen_text(const Screen& s) {
  std::string out;
  for (const std::string& row : s) {
    out += " " + scenario::quote_text(row);
  }
  return out;
}

// What went on the line: a character, or the data of a frame with a framing error (all ones:
// the glitch start bit is followed by idle line).
struct Sent {
  std::uint8_t byte;
  bool error_frame;
};
constexpr std::uint8_t kErrorFrameData = 0xFF;

// `shown` is made of characters of `sent` in the order sent, some left out; error frames count
// as their data only when `with_error_frames`.
bool subsequence(const std::string& shown, const std::vector<Sent>& sent, bool with_error_frames) {
  std::size_t k = 0;
  for (const char c : shown) {
    while (k < sent.size() && (sent[k].byte != static_cast<std::uint8_t>(c) ||
                               (sent[k].error_frame && !with_error_frames))) {
      ++k;
    }
    if (k == sent.size()) {
      return false;
    }
    ++k;
  }
  return true;
}

struct Result {
  Stream stream;
  std::string problem;         // empty when every check held
  std::size_t failed_at = 0;   // item index of the problem
  std::vector<Screen> seen;    // the screen at each check, by item index
  int error_frames_shown = 0;  // lines showing an error frame's data (see check())
  long long entries = 0;       // receive handler entries
  long long frames = 0;        // characters, errors and breaks sent
  int checks = 0;
};

class Driver {
 public:
  Driver(const sim::Board& started, std::uint32_t handler) : board_(started), handler_(handler) {}

  Result run(std::uint64_t seed) {
    Result res;
    res.stream = make_stream(seed, started_screen());
    res.seen.resize(res.stream.items.size());
    Screen previous = board_.screen();
    std::vector<Sent> history;  // what was sent since no part of a line was stored
    const std::vector<Item>& items = res.stream.items;
    for (std::size_t i = 0; i < items.size() && res.problem.empty(); ++i) {
      const Item& it = items[i];
      res.failed_at = i;
      switch (it.kind) {
        case Item::Kind::kBaud:
          board_.serial_bit_rate(it.rate);
          break;
        case Item::Kind::kSend:
          for (const std::uint8_t b : it.bytes) {
            history.push_back({b, false});
          }
          res.frames += static_cast<long long>(it.bytes.size());
          run_to(board_.serial_send(it.bytes), res);
          break;
        case Item::Kind::kError:
          history.push_back({kErrorFrameData, true});
          ++res.frames;
          run_to(board_.serial_send_error(), res);
          break;
        case Item::Kind::kBreak:
          ++res.frames;
          run_to(board_.serial_send_break(it.duration), res);
          break;
        case Item::Kind::kGap:
          run_to(board_.now() + it.duration, res);
          break;
        case Item::Kind::kCheck: {
          ++res.checks;
          const Screen now = board_.screen();
          res.seen[i] = now;
          check(it, now, previous, history, res);
          previous = now;
          if (it.clean) {
            history.clear();
          }
          break;
        }
      }
    }
    if (!res.problem.empty()) {
      res.problem += "\n  firmware: " + receiver_state();
    }
    res.entries = entries_;
    if (res.problem.empty() && res.entries > 4 * res.frames + 16) {
      res.problem = "the receive handler ran " + std::to_string(res.entries) + " times for " +
                    std::to_string(res.frames) + " frames";
    }
    return res;
  }

 private:
  // The receiver's variables in the image's RAM, for the report of a mismatch.
  std::string receiver_state() const {
    std::string s;
    for (const char* name : {"uartStrCount", "_ZL17uartStringComplet", "inchar"}) {
      if (const std::optional<sim::Board::Symbol> a = board_.lookup_symbol(name)) {
        s += std::string(name) + "=" + std::to_string(board_.read_memory(a->address, 1)) + " ";
      }
    }
    if (const std::optional<sim::Board::Symbol> a = board_.lookup_symbol("uartString")) {
      std::string line;
      for (std::uint32_t k = 0; k < 41; ++k) {
        line.push_back(static_cast<char>(board_.read_memory(a->address + k, 1)));
      }
      s += "uartString=" + scenario::quote_text(line);
    }
    return s;
  }

  void check(const Item& it, const Screen& now, const Screen& previous,
             const std::vector<Sent>& history, Result& res) {
    switch (it.check) {
      case Item::Check::kExact:
        if (now != it.expected) {
          res.problem = "after " + it.what + " the screen differs from the reference\n  expected:" +
                        screen_text(it.expected) + "\n  actual:  " + screen_text(now);
        }
        break;
      case Item::Check::kSame:
        if (now != previous) {
          res.problem = "after " + it.what +
                        " the screen changed\n  before:" + screen_text(previous) +
                        "\n  after: " + screen_text(now);
        }
        break;
      case Item::Check::kBurst:
      case Item::Check::kOffRate: {
        if (now == previous) {
          break;  // no line came through
        }
        const std::string blank(20, ' ');
        std::string shown = now[0] + now[2];
        shown.erase(shown.find_last_not_of(' ') + 1);
        if (now[1] != blank || now[3] != blank) {
          res.problem =
              "after " + it.what + " a line left rows 1 and 3 written:" + screen_text(now);
        } else if (it.check == Item::Check::kBurst && !subsequence(shown, history, false)) {
          // A frame with a framing error that arrives while characters wait in the FIFO sets
          // the error cause at once; the receive path voids the next character it takes, an
          // older one, and later takes the error frame itself as a clean 0xFF. Counted, not a
          // mismatch: the firmware may not be changed for it.
          if (subsequence(shown, history, true)) {
            ++res.error_frames_shown;
          } else {
            res.problem = "after " + it.what +
                          " the line shown holds characters not sent:" + screen_text(now);
          }
        }
        break;
      }
    }
  }

  // Runs to `until`, counting the receive handler's entries at a breakpoint on its first
  // instruction; a fault or a misuse report ends the stream.
  void run_to(sim::Cycles until, Result& res) {
    while (board_.now() < until && res.problem.empty()) {
      const sim::Board::Stop stop = board_.run_until(until);
      if (stop == sim::Board::Stop::kBreakpoint) {
        ++entries_;
        board_.remove_breakpoint(handler_);
        while (board_.reg(sim::Board::kPc) == handler_ && !board_.fault()) {
          (void)board_.step();
        }
        board_.add_breakpoint(handler_);
      }
      if (const std::optional<sim::Board::Fault> f = board_.fault()) {
        char pc[16];
        std::snprintf(pc, sizeof pc, "0x%08x", f->pc);
        res.problem = "firmware fault at pc " + std::string(pc) + ": " + f->what;
      } else if (board_.diagnostics().has_misuse()) {
        for (const sim::Report& r : board_.diagnostics().reports()) {
          if (r.kind == sim::Report::Kind::kMisuse) {
            res.problem = "hardware misuse: " + sim::Diagnostics::format(r);
            break;
          }
        }
      }
    }
  }

  sim::Board board_;
  std::uint32_t handler_;
  long long entries_ = 0;
};

struct Options {
  long long streams = 12;
  std::uint64_t seed = 1;
  int jobs = 1;
  std::string repro_dir = ".";
  std::string firmware = TRIVANE_FIRMWARE_ELF;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "serial_fuzz: %s\nusage: serial_fuzz [--streams N] [--seed S] [--jobs J] "
               "[--repro-dir DIR] [--firmware ELF]\n",
               problem.c_str());
  std::exit(2);
}

long long number(const char* option, const char* text, long long min) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 0);
  if (end == text || *end != '\0' || v < min) {
    usage("bad value '" + std::string(text) + "' of " + option);
  }
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("TRIVANE_SERIAL_STREAMS")) {
    o.streams = number("TRIVANE_SERIAL_STREAMS", env, 1);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      usage(a.rfind("--", 0) == 0 ? "option '" + a + "' needs a value"
                                  : "unknown argument '" + a + "'");
    }
    const char* v = argv[++i];
    if (a == "--streams") {
      o.streams = number("--streams", v, 1);
    } else if (a == "--seed") {
      o.seed = static_cast<std::uint64_t>(number("--seed", v, 0));
    } else if (a == "--jobs") {
      o.jobs = static_cast<int>(number("--jobs", v, 1));
    } else if (a == "--repro-dir") {
      o.repro_dir = v;
    } else if (a == "--firmware") {
      o.firmware = v;
    } else {
      usage("unknown option '" + a + "'");
    }
  }
  return o;
}

std::unique_ptr<sim::Board> boot(const std::string& elf) {
  std::unique_ptr<sim::Board> board;
  try {
    board = std::make_unique<sim::Board>(elf);
  } catch (const sim::LoadError& e) {
    std::fprintf(stderr, "serial_fuzz: cannot load %s: %s\n", elf.c_str(), e.what());
    std::exit(2);
  }
  board->diagnostics().set_echo(false);
  const sim::Board::Stop stop = board->run_until(kStartAt);
  if (stop != sim::Board::Stop::kTime || board->screen() != started_screen()) {
    std::fprintf(stderr, "serial_fuzz: %s did not reach the started screen by %s:\n%s", elf.c_str(),
                 scenario::format_time(kStartAt).c_str(),
                 scenario::framed_screen(board->screen(), board->now()).c_str());
    std::exit(2);
  }
  return board;
}

}  // namespace
}  // namespace trivane::serial_fuzz

int main(int argc, char** argv) {
  using namespace trivane::serial_fuzz;
  const Options opt = parse(argc, argv);
  const std::unique_ptr<sim::Board> started = boot(opt.firmware);
  const std::optional<sim::Board::Symbol> handler = started->lookup_symbol("InterruptRX");
  if (!handler) {
    std::fprintf(stderr, "serial_fuzz: %s has no symbol InterruptRX\n", opt.firmware.c_str());
    return 2;
  }
  started->add_breakpoint(handler->address & ~1u);

  std::printf("serial_fuzz: %lld streams from seed %llu on %s\n", opt.streams,
              static_cast<unsigned long long>(opt.seed), opt.firmware.c_str());
  std::atomic<long long> next{0};
  std::mutex print;
  long long bytes = 0, errors = 0, breaks = 0, lines = 0, bursts = 0, off_rate = 0, entries = 0,
            frames = 0, checks = 0, mismatches = 0, error_frames_shown = 0, held = 0;
  double virtual_s = 0;
  auto work = [&] {
    for (long long n; (n = next++) < opt.streams;) {
      Driver driver(*started, handler->address & ~1u);
      const std::uint64_t seed = opt.seed + static_cast<std::uint64_t>(n);
      const Result r = driver.run(seed);
      const Stream& s = r.stream;
      std::lock_guard<std::mutex> lock(print);
      std::printf(
          "stream %lld seed %s: %d segments, %d bytes, %d errors, %d breaks, %d lines exact, %d "
          "held, %d bursts, %d off-rate, %d checks, %lld handler entries for %lld frames, %d error "
          "frames "
          "shown as 0xff: %s\n",
          n, seed_text(seed).c_str(), s.segments, s.bytes, s.errors, s.breaks, s.exact_lines,
          s.held, s.bursts, s.off_rate, r.checks, r.entries, r.frames, r.error_frames_shown,
          r.problem.empty() ? "ok" : "MISMATCH");
      error_frames_shown += r.error_frames_shown;
      bytes += s.bytes;
      errors += s.errors;
      breaks += s.breaks;
      lines += s.exact_lines;
      bursts += s.bursts;
      held += s.held;
      off_rate += s.off_rate;
      entries += r.entries;
      frames += r.frames;
      checks += r.checks;
      for (const Item& it : s.items) {
        virtual_s +=
            it.kind == Item::Kind::kGap ? static_cast<double>(it.duration) / sim::kCpuHz : 0;
      }
      if (!r.problem.empty()) {
        ++mismatches;
        std::filesystem::create_directories(opt.repro_dir);
        const std::string path = opt.repro_dir + "/serial_fuzz_" + seed_text(seed) + ".scn";
        std::ofstream(path) << to_script(s, r.failed_at, kStartAt, r.seen,
                                         r.problem.substr(0, r.problem.find('\n')));
        std::printf("  MISMATCH seed %s at item %zu: %s\n  replay: trivane-sim --script %s\n",
                    seed_text(seed).c_str(), r.failed_at, r.problem.c_str(), path.c_str());
      }
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> pool;
  for (int j = 1; j < opt.jobs; ++j) {
    pool.emplace_back(work);
  }
  work();
  for (std::thread& t : pool) {
    t.join();
  }
  std::printf(
      "serial_fuzz: %lld streams, %lld bytes (%lld errors, %lld breaks), %lld lines compared "
      "exactly, %lld lines with held characters, %lld bursts, %lld off-rate stretches, %lld "
      "checks, %lld handler entries for %lld "
      "frames, %lld bursts showing an error frame as 0xff, at least %.1f s of virtual time: %lld "
      "mismatches\n",
      opt.streams, bytes, errors, breaks, lines, held, bursts, off_rate, checks, entries, frames,
      error_frames_shown, virtual_s, mismatches);
  return mismatches == 0 ? 0 : 1;
}
