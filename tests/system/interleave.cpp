#include "interleave.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/cpu.hpp"
#include "image.hpp"

#ifndef TRIVANE_OBJDUMP
#error "TRIVANE_OBJDUMP names the disassembler of the image"
#endif

namespace trivane::system {
namespace {

using sim::Board;
using sim::Cycles;

constexpr std::uint32_t kClkDividerA00 = 0x4002'0000;
constexpr std::uint32_t kClkEnable = 1u << 31;
constexpr std::uint32_t kRxFifoStatus = 0x4006'0308;
constexpr std::uint32_t kRxFifoUsedMask = 0x1F;
constexpr std::uint32_t kSystRvr = 0xE000'E014;
constexpr std::uint32_t kSystCvr = 0xE000'E018;
constexpr std::uint32_t kTickReload = 23'999;
constexpr unsigned kSysTickException = 15;
constexpr unsigned kScb0Exception = 16 + 10;
// The UART's clock (24 MHz / 17) and 12 clocks a bit: from the clock edge that sees a start bit to
// the sample of the stop bit, where the frame enters the FIFO.
constexpr Cycles kScbClock = 17;
constexpr Cycles kEdgeToPush = kScbClock * (12 / 2 + 9 * 12);
constexpr std::size_t kCheckpointEvery = 1024;
constexpr std::size_t kFailuresKept = 5;

// ---- the image's disassembly

struct Disassembly {
  struct Insn {
    std::uint32_t address;
    std::string text;  // "ldr\tr4, [pc, #52]\t@ (430 <...>)"
  };
  std::map<std::string, std::vector<Insn>> functions;
  std::map<std::uint32_t, std::uint32_t> words;  // literal pool entries
};

Disassembly disassemble(const std::string& elf) {
  const std::string command = std::string(TRIVANE_OBJDUMP) + " -d --no-show-raw-insn '" + elf + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run " + command);
  }
  Disassembly d;
  std::vector<Disassembly::Insn>* current = nullptr;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') {
      s.pop_back();
    }
    unsigned address = 0;
    char name[256];
    if (std::sscanf(s.c_str(), "%x <%255[^>]>:", &address, name) == 2 && s[0] != ' ') {
      current = &d.functions[name];
      continue;
    }
    const std::size_t colon = s.find(":\t");
    if (current == nullptr || colon == std::string::npos ||
        std::sscanf(s.c_str(), " %x:", &address) != 1) {
      continue;
    }
    const std::string text = s.substr(colon + 2);
    if (text.rfind(".word", 0) == 0) {
      d.words[address] = static_cast<std::uint32_t>(std::stoul(text.substr(6), nullptr, 16));
    } else if (text.rfind(".short", 0) != 0) {
      current->push_back({address, text});
    }
  }
  if (pclose(pipe) != 0 || d.functions.empty()) {
    throw std::runtime_error(command + " failed");
  }
  return d;
}

const Disassembly& disassembly() {
  static const Disassembly d = disassemble(Image::path());
  return d;
}

const std::vector<Disassembly::Insn>& body(const std::string& function) {
  const auto it = disassembly().functions.find(function);
  if (it == disassembly().functions.end()) {
    throw std::runtime_error("the image has no function " + function);
  }
  return it->second;
}

// The literal a `ldr rX, [pc, #n] @ (ADDR <...>)` loads, if it is one.
std::optional<std::uint32_t> literal(const std::string& text) {
  const std::size_t at = text.find("@ (");
  if (text.rfind("ldr", 0) != 0 || text.find("[pc") == std::string::npos ||
      at == std::string::npos) {
    return std::nullopt;
  }
  const auto word = disassembly().words.find(
      static_cast<std::uint32_t>(std::stoul(text.substr(at + 3), nullptr, 16)));
  if (word == disassembly().words.end()) {
    return std::nullopt;
  }
  return word->second;
}

// ---- stepping the board

struct Step {
  Cycles at;
  std::uint32_t pc;
  std::uint64_t insns;
  bool handler;
};

Step here(const Board& b) {
  return {b.now(), b.cpu().reg(15), b.cpu().instructions(), (b.cpu().xpsr() & 0x3Fu) != 0};
}

unsigned exception_number(const Board& b) { return b.cpu().xpsr() & 0x3Fu; }

// Runs to the instruction start at exactly `t` (a time the same run reaches as a boundary).
bool run_to(Board& b, Cycles t) {
  if (b.now() + 64 < t && b.run_until(t - 64) != Board::Stop::kTime) {
    return false;
  }
  while (b.now() < t) {
    if (b.cpu().step() != sim::CpuStop::kLimit) {
      return false;
    }
  }
  return b.now() == t;
}

// Runs until `done` holds (looked at every 20 us) or until `until`, counting the entries into the
// function at `entry`. Answers the count; `problem` tells of a stop or of `done` not coming.
int run_counting(Board& b, Cycles until, std::uint32_t entry,
                 const std::function<bool(Board&)>& done, std::string& problem) {
  b.cpu().add_breakpoint(entry);
  int entries = 0;
  Cycles next_look = b.now();
  for (;;) {
    if (b.now() >= next_look) {
      if (done(b)) {
        break;
      }
      next_look = b.now() + 20 * kUs;
    }
    if (b.now() >= until) {
      problem = "did not settle by " + scenario::format_time(until);
      break;
    }
    const Board::Stop stop = b.run_until(std::min(until, next_look));
    if (stop == Board::Stop::kBreakpoint) {
      ++entries;
      continue;
    }
    if (stop != Board::Stop::kTime) {
      problem = b.fault() ? "firmware fault: " + b.fault()->what : "hardware misuse reported";
      break;
    }
  }
  b.cpu().remove_breakpoint(entry);
  return entries;
}

// A firmware variable's value; the lookups by name are kept, as every board runs the one image.
std::uint32_t var(const Board& b, const std::string& name) {
  static std::map<std::string, Board::Variable> found;
  auto it = found.find(name);
  if (it == found.end()) {
    it = found.emplace(name, b.variable(name)).first;
  }
  return b.read_memory(it->second.address, it->second.size);
}

std::uint32_t fifo_used(Board& b) {
  std::uint32_t v = 0;
  std::string why;
  if (!b.debug_read(kRxFifoStatus, v, why)) {
    throw std::runtime_error("RX_FIFO_STATUS: " + why);
  }
  return v & kRxFifoUsedMask;
}

// ---- a window as it runs

struct Trace {
  std::vector<Step> steps;              // every step of the core from the start
  std::vector<std::size_t> boundaries;  // indices of the window's instruction starts
  std::vector<std::pair<std::size_t, Board>> checkpoints;  // boards before steps[index]
};

using Predicate = std::function<bool(const Board&, const Step&)>;

// Which steps of a window are its boundaries: `thread` keeps the thread-mode ones, `all` every
// one. Either way only instruction starts count (not a step that enters an exception), and the
// window's last boundary, where it has ended.
enum class Keep { kThread, kAll };

// Steps from `from` until `begin` holds, then records the window's boundaries until `end` holds
// (that boundary included). Throws when the window does not come within `limit`.
Trace trace(const Board& from, const Predicate& begin, const Predicate& end, Cycles limit,
            Keep keep = Keep::kThread) {
  Trace t;
  Board b = from;
  std::optional<std::size_t> first;
  std::optional<std::size_t> last;
  const Cycles stop_at = b.now() + limit;
  while (b.now() < stop_at) {
    const Step s = here(b);
    if (t.steps.size() % kCheckpointEvery == 0) {
      t.checkpoints.emplace_back(t.steps.size(), b);
    }
    t.steps.push_back(s);
    if (last) {
      break;  // one step past the end, to tell instruction starts from exception entries
    }
    if (!first && begin(b, s)) {
      first = t.steps.size() - 1;
    } else if (first && end(b, s)) {
      last = t.steps.size() - 1;
    }
    if (b.cpu().step() != sim::CpuStop::kLimit) {
      throw std::runtime_error("the reference run stopped at " + scenario::format_time(b.now()));
    }
  }
  if (!last) {
    throw std::runtime_error("the window did not come within the reference run");
  }
  for (std::size_t i = *first; i <= *last; ++i) {
    const bool instruction = t.steps[i + 1].insns > t.steps[i].insns;
    if ((instruction && (keep == Keep::kAll || !t.steps[i].handler)) || i == *last) {
      t.boundaries.push_back(i);
    }
  }
  return t;
}

// The latest checkpoint at or before step index `index`.
const Board& checkpoint_before(const Trace& t, std::size_t index) {
  const auto it = std::upper_bound(
      t.checkpoints.begin(), t.checkpoints.end(), index,
      [](std::size_t i, const std::pair<std::size_t, Board>& c) { return i < c.first; });
  return std::prev(it)->second;
}

// Where a step at or after `from` lies at exactly time `at`; nullopt when none does.
std::optional<std::size_t> step_at(const Trace& t, Cycles at, std::size_t from) {
  const auto it =
      std::lower_bound(t.steps.begin() + static_cast<std::ptrdiff_t>(from), t.steps.end(), at,
                       [](const Step& s, Cycles c) { return s.at < c; });
  if (it == t.steps.end() || it->at != at) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(it - t.steps.begin());
}

// TRIVANE_WINDOW_SHARD=I/N runs only the boundaries k with k mod N = I of the long receive
// windows, so that N processes share them.
struct Shard {
  std::size_t index = 0;
  std::size_t count = 1;
};

Shard shard_of_run() {
  const char* env = std::getenv("TRIVANE_WINDOW_SHARD");
  Shard s;
  unsigned i = 0;
  unsigned n = 0;
  if (env != nullptr && std::sscanf(env, "%u/%u", &i, &n) == 2 && n > 0 && i < n) {
    s = Shard{i, n};
  }
  return s;
}

struct Runner {
  WindowResult result;
  void fail(std::size_t k, const std::string& what) {
    if (result.failures.size() < kFailuresKept) {
      result.failures.push_back("boundary " + std::to_string(k) + ": " + what);
    }
  }
  void note_stack(const Board& b) {
    result.deepest_stack = std::max(result.deepest_stack, b.stack_use().deepest);
  }
};

// ---- the receive interrupt

// A character that enters the FIFO in the instruction before boundary `i` of the trace: the
// UART's clock restarted at `restart`, the character sent at `send` (both step times).
struct RxPlan {
  std::size_t restart;
  std::size_t send;
};

std::optional<RxPlan> plan_rx(const Trace& t, std::size_t i, std::size_t earliest) {
  const Cycles target = t.steps[i].at;
  const Cycles previous = t.steps[i - 1].at;
  for (Cycles push = target; push > previous; --push) {
    const Cycles edge = push - kEdgeToPush;
    // Sent in the clock period before the edge, with the clock restarted a whole number of its
    // periods before the edge.
    for (Cycles send_at = edge - 1; send_at >= edge - kScbClock; --send_at) {
      const std::optional<std::size_t> send = step_at(t, send_at, earliest);
      if (!send) {
        continue;
      }
      for (std::size_t r = *send + 1; r-- > earliest;) {
        if ((edge - t.steps[r].at) % kScbClock == 0) {
          return RxPlan{r, *send};
        }
        if (*send - r > 2000) {
          break;
        }
      }
    }
  }
  return std::nullopt;
}

void restart_uart_clock(Board& b) {
  std::uint32_t divider = 0;
  std::string why;
  if (!b.debug_read(kClkDividerA00, divider, why) || (divider & kClkEnable) == 0 ||
      !b.debug_write(kClkDividerA00, divider & ~kClkEnable, 4, why) ||
      !b.debug_write(kClkDividerA00, divider, 4, why)) {
    throw std::runtime_error("cannot restart the UART clock: " + why);
  }
}

// Boundary i of the trace with the character `ch` arriving there. With `entered`, the interrupt
// must be taken there (its request is unmasked); otherwise the character must enter the FIFO.
// Answers the board just past the boundary, or an explanation.
std::optional<Board> arrive_rx(const Trace& t, std::size_t i, std::uint8_t ch, bool entered,
                               std::string& why) {
  const std::optional<RxPlan> plan = plan_rx(t, i, 1);
  if (!plan) {
    why = "no instant to send the character from";
    return std::nullopt;
  }
  Board b = checkpoint_before(t, plan->restart);
  if (!run_to(b, t.steps[plan->restart].at)) {
    why = "did not reach the clock restart";
    return std::nullopt;
  }
  restart_uart_clock(b);
  if (!run_to(b, t.steps[plan->send].at)) {
    why = "did not reach the send";
    return std::nullopt;
  }
  b.serial_send({ch});
  if (!run_to(b, t.steps[i - 1].at)) {
    why = "did not reach the boundary";
    return std::nullopt;
  }
  const std::uint32_t used = fifo_used(b);
  if (b.cpu().step() != sim::CpuStop::kLimit || b.now() != t.steps[i].at ||
      b.cpu().instructions() != t.steps[i].insns) {
    why = "the run left the reference before the boundary";
    return std::nullopt;
  }
  if (entered) {
    b.cpu().step();
    if (exception_number(b) != kScb0Exception || b.cpu().instructions() != t.steps[i].insns ||
        b.read_memory(b.cpu().reg(13) + 24, 4) != t.steps[i].pc) {
      char d[160];
      std::snprintf(d, sizeof d, " (exception %u at pc 0x%08x, %+lld cycles; boundary pc 0x%08x)",
                    exception_number(b), b.cpu().reg(15),
                    static_cast<long long>(b.now() - t.steps[i].at), t.steps[i].pc);
      why = std::string("the receive interrupt was not taken at the boundary") + d;
      return std::nullopt;
    }
  } else if (fifo_used(b) > used + 1 || (b.cpu().step(), fifo_used(b)) != used + 1) {
    why = "the character did not enter the FIFO at the boundary";
    return std::nullopt;
  }
  return b;
}

// ---- the SysTick interrupt

// Boundary i with the tick arriving there: SysTick is set at the trace's start (steps[0]) to
// reach zero at the boundary, and to whole periods again once the interrupt is taken.
std::optional<Board> arrive_tick(const Trace& t, std::size_t i, std::string& why) {
  Board b = t.checkpoints.front().second;
  const Cycles due = t.steps[i].at;
  if (due < b.now() + 2) {
    why = "the boundary is too close to the start";
    return std::nullopt;
  }
  if (!b.debug_write(kSystRvr, static_cast<std::uint32_t>(due - b.now() - 1), 4, why) ||
      !b.debug_write(kSystCvr, 0, 4, why)) {
    return std::nullopt;
  }
  if (!run_to(b, t.steps[i].at) || b.cpu().instructions() != t.steps[i].insns) {
    why = "the run left the reference before the boundary";
    return std::nullopt;
  }
  b.cpu().step();
  if (exception_number(b) != kSysTickException ||
      b.read_memory(b.cpu().reg(13) + 24, 4) != t.steps[i].pc) {
    why = "the tick was not taken at the boundary";
    return std::nullopt;
  }
  if (!b.debug_write(kSystRvr, kTickReload, 4, why) || !b.debug_write(kSystCvr, 0, 4, why)) {
    return std::nullopt;
  }
  return b;
}

// What a tick window's outcome is compared by: the timer pool, the knobs, the screen.
std::string tick_state(const Board& b) {
  std::ostringstream s;
  s << "tick " << var(b, "Tempix_SysTickCount");
  for (int slot = 0; slot < 4; ++slot) {
    s << " timer" << slot << " due " << var(b, "Tempix_TimerSCount[" + std::to_string(slot) + "]")
      << " period " << var(b, "Tempix_TimerPeriod[" + std::to_string(slot) + "]") << " status "
      << var(b, "Tempix_TimerStatus[" + std::to_string(slot) + "]");
  }
  s << " scanned " << var(b, "encoderIdx");
  for (int enc = 0; enc < 3; ++enc) {
    const std::string e = "encoders[" + std::to_string(enc) + "].";
    s << " knob" << enc << " count " << var(b, e + "counterValue") << " last "
      << var(b, e + "lastCounterValue") << " phase " << var(b, e + "sLast");
  }
  for (const std::string& row : b.screen()) {
    s << " |" << row;
  }
  return s.str();
}

// Runs every boundary of a tick window and compares each outcome at `settle` after the window's
// start with the outcome of the tick at its first boundary (before the window's first
// instruction). `check` may add window-specific checks of the board just past the boundary.
void run_tick_window(Runner& r, const Trace& t, Cycles settle,
                     const std::function<std::string(std::size_t, Board&)>& check) {
  const Cycles end = t.steps[t.boundaries.front()].at + settle;
  std::string reference;
  for (std::size_t k = 0; k < t.boundaries.size(); ++k) {
    ++r.result.in_shard;
    std::string why;
    std::optional<Board> b = arrive_tick(t, t.boundaries[k], why);
    if (!b) {
      r.fail(k, why);
      continue;
    }
    ++r.result.tried;
    std::string problem = check ? check(k, *b) : "";
    if (problem.empty() && b->run_until(end) != Board::Stop::kTime) {
      problem = "the run stopped (fault or misuse)";
    }
    if (problem.empty()) {
      const std::string state = tick_state(*b);
      if (k == 0) {
        reference = state;
        const std::uint32_t slot = (var(*b, "encScanTimer") - 1) & 3;
        if (var(*b, "Tempix_TimerSCount[" + std::to_string(slot) + "]") !=
            var(*b, "Tempix_SysTickCount")) {
          problem = "the scan timer has not caught up with the tick count: " + state;
        }
      } else if (state != reference) {
        problem = "outcome differs from the tick before the window:\n    " + state +
                  "\n  before the window:\n    " + reference;
      }
    }
    r.note_stack(*b);
    if (problem.empty()) {
      ++r.result.passed;
    } else {
      r.fail(k, problem);
    }
  }
}

std::uint32_t address_of(const Board& b, const std::string& symbol) {
  const std::optional<std::uint32_t> a = b.symbol(symbol);
  if (!a) {
    throw std::runtime_error("the image has no symbol " + symbol);
  }
  return *a & ~1u;
}

// The board at a boundary shortly before the window starts and after the latest tick, so that
// setting SysTick there moves no tick the reference run had; a call with no such boundary is
// passed over for the next.
Board start_before(const Board& from, const Predicate& begin, Cycles limit) {
  Board b = from;
  std::vector<Step> recent;
  const Cycles stop_at = b.now() + limit;
  while (b.now() < stop_at) {
    const Step s = here(b);
    if (exception_number(b) == kSysTickException) {
      recent.clear();
    }
    if (begin(b, s)) {
      for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
        if (it->at + 2 <= s.at && !it->handler) {
          Board start = from;
          if (!run_to(start, it->at)) {
            throw std::runtime_error("the reference run does not repeat");
          }
          return start;
        }
      }
      // None: the window begins as the tick returns (the tick abandoned its first instruction,
      // a PUSH, which starts again). The next call is taken.
    }
    recent.push_back(s);
    if (recent.size() > 16) {
      recent.erase(recent.begin());
    }
    if (b.cpu().step() != sim::CpuStop::kLimit) {
      throw std::runtime_error("the reference run stopped");
    }
  }
  throw std::runtime_error("the window did not come");
}

// A function call from its entry (pc at `entry`) to its return, in thread mode.
struct Call {
  std::uint32_t entry;
  std::function<bool(const Board&)> which;  // picks the call to trace
  std::uint32_t return_to = 0;
  std::uint32_t sp = 0;
  Predicate begin() {
    return [this](const Board& b, const Step& s) {
      if (s.pc != entry || s.handler || !which(b)) {
        return false;
      }
      return_to = b.cpu().reg(14) & ~1u;
      sp = b.cpu().reg(13);
      return true;
    };
  }
  Predicate end() {
    return [this](const Board& b, const Step& s) {
      return !s.handler && s.pc == return_to && b.cpu().reg(13) == sp;
    };
  }
};

int function_size(const std::string& name) { return static_cast<int>(body(name).size()); }

// The main loop mid-way between two ticks, with no redraw pending.
Board mid_period() {
  Board b = Image::started();
  if (b.run_for(20 * kMs) != Board::Stop::kTime) {
    throw std::runtime_error("the board stopped before the window");
  }
  return b;
}

bool scan_due(const Board& b) {
  const std::uint32_t slot = (var(b, "encScanTimer") - 1) & 3;
  const std::string s = "[" + std::to_string(slot) + "]";
  return var(b, "Tempix_SysTickCount") - var(b, "Tempix_TimerSCount" + s) >=
         var(b, "Tempix_TimerPeriod" + s);
}

WindowResult timer_status_window(bool due) {
  Runner r;
  r.result.name =
      due ? "SysTick in Tempix_GetTimerStatus, due" : "SysTick in Tempix_GetTimerStatus, not due";
  r.result.instructions = function_size("Tempix_GetTimerStatus");
  Board b = mid_period();
  if (due) {
    // Up to the tick after the next.
    b.run_for(kMs);
  } else {
    b.run_for(kMs / 2);
  }
  Call call{address_of(b, "Tempix_GetTimerStatus"),
            [due](const Board& x) { return scan_due(x) == due; }};
  const Board start = start_before(b, call.begin(), 2 * kMs);
  const Trace t = trace(start, call.begin(), call.end(), 2 * kMs);
  r.result.boundaries = static_cast<int>(t.boundaries.size());
  run_tick_window(r, t, 4 * kMs + kMs / 2, nullptr);
  return r.result;
}

WindowResult encoder_update_window() {
  Runner r;
  r.result.name = "SysTick in encoder_update, a counted step";
  r.result.instructions = function_size("encoder_update");
  Board b = mid_period();
  // Every knob one phase step off its detent and scanned there; then one more step each, which
  // knobs 1 and 2 count at their next scan. The window is the first due scan of knob 1 or 2.
  for (int enc = 0; enc < 3; ++enc) {
    b.encoder_step(enc, +1);
  }
  b.run_for(10 * kMs);
  for (int enc = 0; enc < 3; ++enc) {
    b.encoder_step(enc, +1);
  }
  Call call{address_of(b, "encoder_update"),
            [](const Board& x) { return scan_due(x) && var(x, "encoderIdx") != 2; }};
  const Board start = start_before(b, call.begin(), 4 * kMs);
  const Trace t = trace(start, call.begin(), call.end(), 4 * kMs);
  r.result.boundaries = static_cast<int>(t.boundaries.size());
  // Settles after the redraws of the counted rows.
  run_tick_window(r, t, 9 * kMs + kMs / 2, nullptr);
  return r.result;
}

// Tempix_GetTimerValue is in the image but the firmware never calls it: it is called here as a
// debugger's call would, from the main loop, with the scan timer's ID.
WindowResult timer_value_window() {
  Runner r;
  r.result.name = "SysTick in Tempix_GetTimerValue (called by the test)";
  r.result.instructions = function_size("Tempix_GetTimerValue");
  Board b = mid_period();
  b.run_for(kMs / 2);
  const std::uint32_t entry = address_of(b, "Tempix_GetTimerValue");
  // Runs a few instructions, then calls from the boundary reached.
  Board pre = b;
  for (int i = 0; i < 8; ++i) {
    pre.cpu().step();
  }
  const Cycles call_at = pre.now();
  struct Saved {
    std::array<std::uint32_t, 16> regs;
    std::uint32_t xpsr;
  };
  auto setup = [&](Board& x) {
    Saved s{};
    for (unsigned n = 0; n < 16; ++n) {
      s.regs[n] = x.cpu().reg(n);
    }
    s.xpsr = x.cpu().xpsr();
    x.cpu().set_reg(0, var(x, "encScanTimer"));
    x.cpu().set_reg(14, s.regs[15] | 1u);
    x.cpu().set_reg(15, entry);
    return s;
  };
  auto finish = [](Board& x, const Saved& s) {
    for (unsigned n = 0; n < 16; ++n) {
      x.cpu().set_reg(n, s.regs[n]);
    }
    x.cpu().set_xpsr(s.xpsr);
  };
  // The reference: the call without a tick, stepped from the start, with the boundary before the
  // load of the tick count found by a watchpoint.
  Trace t;
  std::size_t load_boundary = 0;
  std::uint32_t value = 0;
  {
    Board x = b;
    while (x.now() < call_at) {
      t.checkpoints.emplace_back(t.steps.size(), x);
      t.steps.push_back(here(x));
      x.cpu().step();
    }
    const Saved saved = setup(x);
    const std::uint32_t count = var(x, "Tempix_SysTickCount");
    const Board::Variable tick = x.variable("Tempix_SysTickCount");
    x.cpu().add_watchpoint(tick.address, tick.size, sim::Cpu::Watch::kRead);
    for (;;) {
      const Step s = here(x);
      t.steps.push_back(s);
      t.boundaries.push_back(t.steps.size() - 1);
      if (!s.handler && s.pc == (saved.regs[15] & ~1u)) {
        break;
      }
      if (x.cpu().step() == sim::CpuStop::kWatchpoint) {
        load_boundary = t.boundaries.size() - 1;
      }
    }
    x.cpu().remove_watchpoint(tick.address, tick.size, sim::Cpu::Watch::kRead);
    value = x.cpu().reg(0);
    (void)count;
  }
  r.result.boundaries = static_cast<int>(t.boundaries.size());
  const std::uint32_t return_pc = t.steps.back().pc;
  std::string reference;
  const Cycles end = call_at + 4 * kMs + kMs / 2;
  for (std::size_t k = 0; k < t.boundaries.size(); ++k) {
    const std::size_t i = t.boundaries[k];
    ++r.result.in_shard;
    std::string why;
    Board x = t.checkpoints.front().second;
    const Cycles due = t.steps[i].at;
    if (!x.debug_write(kSystRvr, static_cast<std::uint32_t>(due - x.now() - 1), 4, why) ||
        !x.debug_write(kSystCvr, 0, 4, why) || !run_to(x, call_at)) {
      r.fail(k, "did not reach the call");
      continue;
    }
    const Saved saved = setup(x);
    while (x.now() < due) {
      x.cpu().step();
    }
    x.cpu().step();
    if (x.now() - due > 16 || exception_number(x) != kSysTickException ||
        x.read_memory(x.cpu().reg(13) + 24, 4) != t.steps[i].pc) {
      r.fail(k, "the tick was not taken at the boundary");
      continue;
    }
    x.debug_write(kSystRvr, kTickReload, 4, why);
    x.debug_write(kSystCvr, 0, 4, why);
    ++r.result.tried;
    while (!(exception_number(x) == 0 && x.cpu().reg(15) == return_pc)) {
      x.cpu().step();
    }
    std::string problem;
    // A tick before the load is in the answer; one after it is not.
    const std::uint32_t expected = value + (k <= load_boundary ? 1u : 0u);
    if (x.cpu().reg(0) != expected) {
      problem =
          "answered " + std::to_string(x.cpu().reg(0)) + ", expected " + std::to_string(expected);
    }
    finish(x, saved);
    if (problem.empty() && x.run_until(end) != Board::Stop::kTime) {
      problem = "the run stopped (fault or misuse)";
    }
    if (problem.empty()) {
      const std::string state = tick_state(x);
      if (k == 0) {
        reference = state;
      } else if (state != reference) {
        problem =
            "outcome differs from the tick before the call:\n    " + state + "\n    " + reference;
      }
    }
    r.note_stack(x);
    if (problem.empty()) {
      ++r.result.passed;
    } else {
      r.fail(k, problem);
    }
  }
  return r.result;
}

// ---- receive windows

// After the arrival: the line that was waiting shows `first`, then a CR ends the line of the
// characters that waited, which shows `second`; no character lost, no storm of entries.
std::string rx_outcome(Board& b, const std::string& first, const std::string& second,
                       int max_entries) {
  std::string problem;
  const std::uint32_t handler = address_of(b, "InterruptRX");
  // Settled: no line waits, the FIFO is empty, the display has finished its writes.
  auto settled = [](Board& x) {
    return var(x, "uartStringComplet") == 0 && fifo_used(x) == 0 &&
           x.display_quiet_since() + 100 * kUs <= x.now();
  };
  int entries = run_counting(b, b.now() + 8 * kMs, handler, settled, problem);
  if (!problem.empty()) {
    return problem + " after the first line";
  }
  if (b.row(0) != scenario::pad_row(first)) {
    return "row 0 shows \"" + b.row(0) + "\" after the first line, expected \"" + first + "\"";
  }
  const Cycles sent = b.serial_send({'\r'});
  entries += run_counting(
      b, sent + 5 * kMs, handler, [&](Board& x) { return x.now() > sent && settled(x); }, problem);
  if (!problem.empty()) {
    return problem + " after the second line";
  }
  if (b.row(0) != scenario::pad_row(second)) {
    return "row 0 shows \"" + b.row(0) + "\" after the second line, expected \"" + second + "\"";
  }
  if (b.serial_overflows().count != 0) {
    return "the receive FIFO overflowed";
  }
  if (entries > max_entries) {
    return "the receive handler was entered " + std::to_string(entries) + " times";
  }
  if (var(b, "uartStrCount") != 0) {
    return "the receiver did not come back to an empty line";
  }
  return "";
}

void run_rx_window(Runner& r, const Trace& t, std::uint8_t ch, bool entered,
                   const std::string& first, const std::string& second, int max_entries) {
  r.result.boundaries = static_cast<int>(t.boundaries.size());
  const Shard shard = shard_of_run();
  for (std::size_t k = 0; k < t.boundaries.size(); ++k) {
    if (k % shard.count != shard.index) {
      continue;
    }
    ++r.result.in_shard;
    std::string why;
    std::optional<Board> b = arrive_rx(t, t.boundaries[k], ch, entered, why);
    if (!b) {
      r.fail(k, why);
      continue;
    }
    ++r.result.tried;
    const std::string problem = rx_outcome(*b, first, second, max_entries);
    r.note_stack(*b);
    if (problem.empty()) {
      ++r.result.passed;
    } else {
      r.fail(k, problem);
    }
  }
}

// The line step: from its test of the flag to the restore of the not-empty request, with "Hi"
// waiting. The line ends while a row is being redrawn, so the line step starts late enough for a
// character sent after the line's end to reach its first boundaries.
WindowResult line_step_window() {
  Runner r;
  r.result.name = "receive interrupt in the line step";
  Board b = mid_period();
  const std::uint32_t flag = b.variable("uartStringComplet").address;
  std::uint32_t start_pc = 0;
  std::uint32_t end_pc = 0;
  const std::vector<Disassembly::Insn>& pass = body("main_loop_pass");
  for (std::size_t i = 0; i < pass.size(); ++i) {
    if (start_pc == 0 && literal(pass[i].text) == flag) {
      start_pc = pass[i].address;
    }
    if (start_pc != 0 && pass[i].text.find("<UART_SCB_SetRxInterruptMode>") != std::string::npos &&
        i + 1 < pass.size()) {
      end_pc = pass[i + 1].address;
      break;
    }
  }
  if (start_pc == 0 || end_pc == 0) {
    throw std::runtime_error("the line step is not in main_loop_pass");
  }
  for (const Disassembly::Insn& in : pass) {
    r.result.instructions += in.address >= start_pc && in.address <= end_pc ? 1 : 0;
  }
  // A knob step that redraws row 2, and the line sent as the redraw begins.
  b.encoder_step(1, +1);
  b.run_for(4 * kMs);
  b.encoder_step(1, +1);
  b.cpu().add_breakpoint(address_of(b, "lcd_update"));
  if (b.run_for(5 * kMs) != Board::Stop::kBreakpoint) {
    throw std::runtime_error("the redraw did not begin");
  }
  b.cpu().remove_breakpoint(address_of(b, "lcd_update"));
  const Cycles sent = b.serial_send({'H', 'i', '\r'});
  b.run_until(sent);
  while (var(b, "uartStringComplet") == 0 || exception_number(b) != 0) {
    b.cpu().step();
  }
  const Trace t = trace(
      b,
      [&](const Board& x, const Step& s) {
        return s.pc == start_pc && !s.handler && var(x, "uartStringComplet") == 1;
      },
      [&](const Board&, const Step& s) { return s.pc == end_pc && !s.handler; }, 10 * kMs);
  // Each character may enter the handler twice: held back while the line waits, then taken.
  run_rx_window(r, t, 'x', true, "Hi", "x", 5);
  return r.result;
}

// The handler's own mask change: "Hi" ends, "xy\ra" wait in the FIFO while it shows; after the
// line step the handler takes x, y and the CR, and is entered for the `a` with a line waiting
// again, so it withholds its request: the window is that entry.
WindowResult mask_change_window() {
  Runner r;
  r.result.name = "receive interrupt in the handler's mask change";
  const std::vector<Disassembly::Insn>& handler = body("InterruptRX");
  r.result.instructions = static_cast<int>(handler.size());
  Board b = mid_period();
  const Cycles sent = b.serial_send({'H', 'i', '\r', 'x', 'y', '\r', 'a'});
  b.run_until(sent + kUs);
  const std::uint32_t entry = address_of(b, "InterruptRX");
  const Trace t = trace(
      b,
      [&](const Board& x, const Step& s) {
        return s.pc == entry && s.handler && var(x, "uartStringComplet") == 1;
      },
      [&](const Board&, const Step& s) { return !s.handler; }, 10 * kMs, Keep::kAll);
  // Only the handler's own steps are its boundaries, plus the return.
  run_rx_window(r, t, 'b', false, "xy", "ab", 6);
  return r.result;
}

}  // namespace

const WindowResult& interleaving(Window w) {
  static std::map<Window, WindowResult> done;
  auto it = done.find(w);
  if (it == done.end()) {
    switch (w) {
      case Window::kLineStep:
        it = done.emplace(w, line_step_window()).first;
        break;
      case Window::kMaskChange:
        it = done.emplace(w, mask_change_window()).first;
        break;
      case Window::kTimerStatusNotDue:
        it = done.emplace(w, timer_status_window(false)).first;
        break;
      case Window::kTimerStatusDue:
        it = done.emplace(w, timer_status_window(true)).first;
        break;
      case Window::kTimerValue:
        it = done.emplace(w, timer_value_window()).first;
        break;
      case Window::kEncoderUpdate:
        it = done.emplace(w, encoder_update_window()).first;
        break;
    }
  }
  return it->second;
}

}  // namespace trivane::system
