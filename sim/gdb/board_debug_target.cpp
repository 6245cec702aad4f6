#include "gdb/board_debug_target.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace sim::gdb {
namespace {

constexpr std::uint32_t kThumbBit = 1;

Board::Watch board_watch(DebugTarget::Point point) {
  switch (point) {
    case DebugTarget::Point::kWrite:
      return Board::Watch::kWrite;
    case DebugTarget::Point::kRead:
      return Board::Watch::kRead;
    default:
      return Board::Watch::kAccess;
  }
}

bool is_breakpoint(DebugTarget::Point point) {
  return point == DebugTarget::Point::kSoftware || point == DebugTarget::Point::kHardware;
}

}  // namespace

BoardDebugTarget::BoardDebugTarget(Board& board) : board_(board), power_on_(board) {}

std::uint32_t BoardDebugTarget::read_register(unsigned n) {
  return n == kXpsrRegister ? board_.xpsr() : board_.reg(n);
}

void BoardDebugTarget::write_register(unsigned n, std::uint32_t value) {
  if (n == kXpsrRegister) {
    board_.set_xpsr(value);
  } else if (n == kPcRegister) {
    board_.set_reg(n, value & ~kThumbBit);
    reported_break_.reset();
  } else {
    board_.set_reg(n, value);
  }
}

bool BoardDebugTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  if (static_cast<std::uint64_t>(address) + out.size() > std::uint64_t{1} << 32) {
    error_ = "a read past the end of the address space";
    return false;
  }
  std::uint32_t word = 0;
  std::optional<std::uint32_t> word_at;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    if (word_at != (a & ~3u)) {
      word_at = a & ~3u;
      if (!board_.debug_read(*word_at, word, error_)) {
        if (!board_.mapped(*word_at, 4)) {
          error_.clear();  // gdb probes around the stack and pc; it says so itself
        }
        return false;
      }
    }
    out[i] = static_cast<std::uint8_t>(word >> (8 * (a & 3u)));
  }
  return true;
}

bool BoardDebugTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
  const auto size = static_cast<std::uint32_t>(data.size());
  if (board_.in_memory(address, size)) {
    for (std::uint32_t i = 0; i < size; ++i) {
      board_.debug_write(address + i, data[i], 1, error_);
    }
    return true;
  }
  if (!board_.mapped(address, size)) {
    error_ = "no memory or register at " + hex(address) +
             (size > 1 ? " (or somewhere in its " + std::to_string(size) + " bytes)" : "");
    return false;
  }
  // A register: one access of the transfer's size, as the debug port makes it.
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < size && i < 4; ++i) {
    value |= static_cast<std::uint32_t>(data[i]) << (8 * i);
  }
  return board_.debug_write(address, value, size, error_);
}

void BoardDebugTarget::arm(const Entry& e, bool on) {
  if (is_breakpoint(e.point)) {
    const std::uint32_t address = e.address & ~kThumbBit;
    on ? board_.add_breakpoint(address) : board_.remove_breakpoint(address);
  } else {
    on ? board_.add_watchpoint(e.address, e.length, board_watch(e.point))
       : board_.remove_watchpoint(e.address, e.length, board_watch(e.point));
  }
}

bool BoardDebugTarget::insert_point(Point point, std::uint32_t address, std::uint32_t length) {
  if (is_breakpoint(point) && !board_.in_memory(address & ~kThumbBit, 2)) {
    error_ = "no memory at " + hex(address) + " for a breakpoint (code runs from flash and SRAM)";
    return false;
  }
  if (!is_breakpoint(point) && !board_.mapped(address, length)) {
    error_ = "nothing to watch at " + hex(address) + " (" + std::to_string(length) +
             " bytes): no memory or register block holds them all";
    return false;
  }
  const Entry entry{point, address, length};
  arm(entry, true);
  entries_.push_back(entry);
  share_points();
  return true;
}

bool BoardDebugTarget::remove_point(Point point, std::uint32_t address, std::uint32_t length) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->point == point && it->address == address && it->length == length) {
      entries_.erase(it);
      // The core keeps one of each; take it away only when no other entry needs it.
      bool still_needed = false;
      for (const Entry& e : entries_) {
        still_needed |=
            is_breakpoint(point)
                ? is_breakpoint(e.point) && (e.address & ~kThumbBit) == (address & ~kThumbBit)
                : e.point == point && e.address == address && e.length == length;
      }
      if (!still_needed) {
        arm(Entry{point, address, length}, false);
      }
      share_points();
      return true;
    }
  }
  return false;
}

bool BoardDebugTarget::breakpoint_at(std::uint32_t pc) const {
  for (const Entry& e : entries_) {
    if (is_breakpoint(e.point) && (e.address & ~kThumbBit) == pc) {
      return true;
    }
  }
  return false;
}

StopEvent BoardDebugTarget::step() {
  const std::uint32_t pc = board_.reg(kPcRegister);
  // A breakpoint on the instruction being stepped must not stop its own step.
  const bool lifted = breakpoint_at(pc);
  if (lifted) {
    board_.remove_breakpoint(pc);
  }
  const Board::Stop stop = history_ != nullptr ? history_->step() : board_.step();
  if (lifted) {
    board_.add_breakpoint(pc);
  }
  reported_break_.reset();
  fault_.clear();
  if (stop == Board::Stop::kBreakpoint || stop == Board::Stop::kTime) {
    return StopEvent{};
  }
  return stop_from(stop);
}

StopEvent BoardDebugTarget::watch_stop(std::uint32_t hit) {
  StopEvent event{StopEvent::Reason::kWatchpoint, hit, StopEvent::Watch::kAccess, {}};
  for (const Entry& e : entries_) {
    if (!is_breakpoint(e.point) && hit >= e.address && hit - e.address < e.length) {
      event.watch = e.point == Point::kWrite  ? StopEvent::Watch::kWrite
                    : e.point == Point::kRead ? StopEvent::Watch::kRead
                                              : StopEvent::Watch::kAccess;
      // gdb matches the stop to its watchpoint by the watched address.
      event.address = e.address;
      break;
    }
  }
  return event;
}

StopEvent BoardDebugTarget::stop_from(Board::Stop stop) {
  switch (stop) {
    case Board::Stop::kBreakpoint:
      reported_break_ = board_.reg(kPcRegister);
      return StopEvent{StopEvent::Reason::kBreakpoint, *reported_break_, {}, {}};
    case Board::Stop::kWatchpoint:
      return watch_stop(board_.watch_hit());
    case Board::Stop::kFault: {
      const auto fault = board_.fault();
      return fault_stop(fault ? fault->pc : 0, fault ? fault->what : std::string("fault"));
    }
    case Board::Stop::kTime:
    case Board::Stop::kMisuse:
      break;
  }
  return StopEvent{};
}

std::optional<StopEvent> BoardDebugTarget::run_until(Cycles until) {
  if (reported_break_ && *reported_break_ == board_.reg(kPcRegister)) {
    const StopEvent stepped = step();
    if (stepped.reason != StopEvent::Reason::kStep) {
      return stepped;
    }
  }
  reported_break_.reset();
  fault_.clear();
  const Board::Stop stop =
      history_ != nullptr ? history_->run_until(until) : board_.run_until(until);
  if (stop == Board::Stop::kTime || stop == Board::Stop::kMisuse) {
    return std::nullopt;
  }
  return stop_from(stop);
}

StopEvent BoardDebugTarget::fault_stop(std::uint32_t pc, const std::string& what) {
  fault_ = "the firmware faulted at pc " + hex(pc) + ": " + what;
  return StopEvent{StopEvent::Reason::kFault, pc, {}, what};
}

bool BoardDebugTarget::reset() {
  const Cycles before = board_.now();
  board_.reset_to(power_on_);
  replaced(before);
  return true;
}

void BoardDebugTarget::replaced(Cycles before) {
  for (const Entry& e : entries_) {
    arm(e, true);
  }
  reported_break_.reset();
  fault_.clear();
  if (on_reset_) {
    on_reset_(before);
  }
}

bool BoardDebugTarget::turn(int knob, int detents) {
  if (!hands_.turn) {
    error_ = "no one turns the knobs of this board";
    return false;
  }
  hands_.turn(knob, detents);
  return true;
}

bool BoardDebugTarget::send(const std::vector<std::uint8_t>& bytes) {
  if (!hands_.send) {
    error_ = "nothing drives the serial line of this board";
    return false;
  }
  hands_.send(bytes);
  return true;
}

bool BoardDebugTarget::save_snapshot(const std::string& name) {
  for (Snapshot& s : snapshots_) {
    if (s.name == name) {
      s.board = board_;
      s.armed = entries_;
      return true;
    }
  }
  snapshots_.push_back(Snapshot{name, board_, entries_});
  return true;
}

bool BoardDebugTarget::restore_snapshot(const std::string& name) {
  for (const Snapshot& s : snapshots_) {
    if (s.name == name) {
      const Cycles before = board_.now();
      board_ = s.board;
      // The copy holds the points of its day: only the debugger's present ones stay.
      for (const Entry& e : s.armed) {
        arm(e, false);
      }
      if (history_ != nullptr) {
        history_->restart();  // a state from elsewhere: the history starts anew from it
      }
      replaced(before);
      return true;
    }
  }
  error_ = "no snapshot named '" + name + "'";
  return false;
}

bool BoardDebugTarget::drop_snapshot(const std::string& name) {
  return std::erase_if(snapshots_, [&](const Snapshot& s) { return s.name == name; }) > 0;
}

std::vector<std::string> BoardDebugTarget::snapshots() const {
  std::vector<std::string> names;
  for (const Snapshot& s : snapshots_) {
    names.push_back(s.name);
  }
  return names;
}

std::string BoardDebugTarget::halted_by() const {
  if (board_.locked_up()) {
    return "the core is locked up (a fault inside HardFault) until a reset";
  }
  return fault_;
}

}  // namespace sim::gdb

// ---- time travel

namespace sim::gdb {
namespace {

// "1.5", "1.5s", "250ms", "40us" or a cycle count "123456c": a virtual time in cycles.
std::optional<Cycles> parse_time(const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string unit = text.substr(used);
  double cycles_per_unit = 0;
  if (unit.empty() || unit == "s") {
    cycles_per_unit = kCpuHz;
  } else if (unit == "ms") {
    cycles_per_unit = kCpuHz / 1e3;
  } else if (unit == "us") {
    cycles_per_unit = kCpuHz / 1e6;
  } else if (unit == "c") {
    cycles_per_unit = 1;
  } else {
    return std::nullopt;
  }
  const double cycles = value * cycles_per_unit;
  if (!(cycles >= 0) || cycles > 1.8e19) {
    return std::nullopt;
  }
  return static_cast<Cycles>(cycles + 0.5);
}

std::string seconds(Cycles t) {
  char text[32];
  std::snprintf(text, sizeof text, "t=%.6f s", seconds_from_cycles(t));
  return text;
}

}  // namespace

void BoardDebugTarget::set_history(History* history) {
  history_ = history;
  share_points();
}

void BoardDebugTarget::share_points() {
  if (history_ == nullptr) {
    return;
  }
  History::Points points;
  for (const Entry& e : entries_) {
    if (is_breakpoint(e.point)) {
      points.breakpoints.push_back(e.address & ~kThumbBit);
    } else {
      points.watchpoints.push_back(History::Watchpoint{e.address, e.length, board_watch(e.point)});
    }
  }
  history_->set_points(std::move(points));
}

StopEvent BoardDebugTarget::step_back() {
  reported_break_.reset();
  fault_.clear();
  if (history_->step_back().reason == History::Back::Reason::kStart) {
    return StopEvent{StopEvent::Reason::kHistoryStart, 0, {}, {}};
  }
  return StopEvent{};
}

StopEvent BoardDebugTarget::continue_back() {
  reported_break_.reset();
  fault_.clear();
  const History::Back back = history_->continue_back();
  switch (back.reason) {
    case History::Back::Reason::kBreakpoint:
      return stop_from(Board::Stop::kBreakpoint);
    case History::Back::Reason::kWatchpoint:
      return watch_stop(back.watch_address);
    case History::Back::Reason::kFault:
      return stop_from(Board::Stop::kFault);
    case History::Back::Reason::kStart:
      return StopEvent{StopEvent::Reason::kHistoryStart, 0, {}, {}};
    case History::Back::Reason::kStep:
      break;
  }
  return StopEvent{};
}

std::optional<HistoryAnswer> BoardDebugTarget::history_command(const std::string& command) {
  if (history_ == nullptr) {
    return std::nullopt;
  }
  if (command == "help") {
    return HistoryAnswer{
        "monitor history       the span of the history: from when to when the board can go "
        "back and forth\n"
        "monitor goto TIME     the board to virtual time TIME (1.5, 1.5s, 250ms, 40us, "
        "123456c), back or\n"
        "                      forward, stopping at nothing; 'goto start', 'goto end'\n"
        "Going back (reverse-stepi, reverse-continue, ...) and forward again gives the same "
        "run. A memory\nor register written in the past starts a new future: what came "
        "after is dropped.\n"};
  }
  if (command == "history") {
    return HistoryAnswer{history_->summary() + "\nthe board stands at " + seconds(board_.now()) +
                         "\n"};
  }
  if (!command.starts_with("goto")) {
    return std::nullopt;
  }
  std::string arg = command.substr(4);
  arg.erase(0, arg.find_first_not_of(' '));
  std::optional<Cycles> t;
  if (arg == "start") {
    t = history_->start();
  } else if (arg == "end") {
    t = history_->end();
  } else {
    t = parse_time(arg);
  }
  if (!t) {
    return HistoryAnswer{"goto: '" + arg +
                             "' is no time; give seconds (1.5), ms, us or cycles (123456c), "
                             "'start' or 'end'\n",
                         false};
  }
  if (!history_->go_to(*t)) {
    return HistoryAnswer{"goto: " + seconds(*t) + " lies before the start of the history (" +
                             seconds(history_->start()) + "); 'monitor history' shows its span\n",
                         false};
  }
  reported_break_.reset();
  fault_.clear();
  return HistoryAnswer{"the board stands at " + seconds(board_.now()) +
                       " (gdb shows its registers after 'maintenance flush register-cache')\n"};
}

}  // namespace sim::gdb
