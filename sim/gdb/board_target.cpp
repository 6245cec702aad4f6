#include "gdb/board_target.hpp"

#include "core/cpu.hpp"

namespace sim::gdb {
namespace {

// The memories a debugger may read and write; peripheral registers are left out, since reading
// some of them changes the chip's state (a FIFO read pops).
struct Region {
  std::uint32_t base;
  std::uint32_t size;
};
constexpr Region kRegions[] = {
    {0x00000000, 0x8000},  // flash
    {0x20000000, 0x1000},  // SRAM
};

bool accessible(std::uint32_t address, std::size_t size) {
  for (const Region& r : kRegions) {
    if (address >= r.base && size <= r.size && address - r.base <= r.size - size) {
      return true;
    }
  }
  return false;
}

constexpr std::uint32_t kThumbBit = 1;

Cpu::Watch cpu_watch(Target::Point point) {
  switch (point) {
    case Target::Point::kWrite:
      return Cpu::Watch::kWrite;
    case Target::Point::kRead:
      return Cpu::Watch::kRead;
    default:
      return Cpu::Watch::kAccess;
  }
}

bool is_breakpoint(Target::Point point) {
  return point == Target::Point::kSoftware || point == Target::Point::kHardware;
}

}  // namespace

BoardTarget::BoardTarget(Board& board) : board_(board), power_on_(board) {}

std::uint32_t BoardTarget::read_register(unsigned n) {
  const Cpu& cpu = board_.cpu();
  return n == kXpsrRegister ? cpu.xpsr() : cpu.reg(n);
}

void BoardTarget::write_register(unsigned n, std::uint32_t value) {
  Cpu& cpu = board_.cpu();
  if (n == kXpsrRegister) {
    cpu.set_xpsr(value);
  } else if (n == kPcRegister) {
    cpu.set_reg(n, value & ~kThumbBit);
    reported_break_.reset();
  } else {
    cpu.set_reg(n, value);
  }
}

bool BoardTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  if (!accessible(address, out.size())) {
    return false;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] =
        static_cast<std::uint8_t>(board_.read_memory(address + static_cast<std::uint32_t>(i), 1));
  }
  return true;
}

bool BoardTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
  if (!accessible(address, data.size())) {
    return false;
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    board_.write_memory(address + static_cast<std::uint32_t>(i), data[i], 1);
  }
  return true;
}

void BoardTarget::arm(const Entry& e, bool on) {
  Cpu& cpu = board_.cpu();
  if (is_breakpoint(e.point)) {
    const std::uint32_t address = e.address & ~kThumbBit;
    on ? cpu.add_breakpoint(address) : cpu.remove_breakpoint(address);
  } else {
    on ? cpu.add_watchpoint(e.address, e.length, cpu_watch(e.point))
       : cpu.remove_watchpoint(e.address, e.length, cpu_watch(e.point));
  }
}

bool BoardTarget::insert_point(Point point, std::uint32_t address, std::uint32_t length) {
  const Entry entry{point, address, length};
  arm(entry, true);
  entries_.push_back(entry);
  return true;
}

bool BoardTarget::remove_point(Point point, std::uint32_t address, std::uint32_t length) {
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
      return true;
    }
  }
  return false;
}

bool BoardTarget::breakpoint_at(std::uint32_t pc) const {
  for (const Entry& e : entries_) {
    if (is_breakpoint(e.point) && (e.address & ~kThumbBit) == pc) {
      return true;
    }
  }
  return false;
}

StopEvent BoardTarget::step() {
  Cpu& cpu = board_.cpu();
  const std::uint32_t pc = cpu.reg(kPcRegister);
  // A breakpoint on the instruction being stepped must not stop its own step.
  const bool lifted = breakpoint_at(pc);
  if (lifted) {
    cpu.remove_breakpoint(pc);
  }
  const CpuStop stop = cpu.step();
  if (lifted) {
    cpu.add_breakpoint(pc);
  }
  reported_break_.reset();
  if (stop == CpuStop::kBreakpoint || stop == CpuStop::kLimit) {
    return StopEvent{};
  }
  return stop_from(stop);
}

StopEvent BoardTarget::watch_stop() {
  const std::uint32_t hit = board_.cpu().watch_hit();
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

StopEvent BoardTarget::stop_from(CpuStop stop) {
  switch (stop) {
    case CpuStop::kBreakpoint:
      reported_break_ = board_.cpu().reg(kPcRegister);
      return StopEvent{StopEvent::Reason::kBreakpoint, *reported_break_, {}, {}};
    case CpuStop::kWatchpoint:
      return watch_stop();
    case CpuStop::kFault:
    case CpuStop::kLockup: {
      const auto& fault = board_.cpu().last_fault();
      return StopEvent{StopEvent::Reason::kFault,
                       fault ? fault->pc : 0,
                       {},
                       fault ? fault->what : std::string("lockup")};
    }
    case CpuStop::kLimit:
      break;
  }
  return StopEvent{};
}

std::optional<StopEvent> BoardTarget::run_until(Cycles until) {
  if (reported_break_ && *reported_break_ == board_.cpu().reg(kPcRegister)) {
    const StopEvent stepped = step();
    if (stepped.reason != StopEvent::Reason::kStep) {
      return stepped;
    }
  }
  reported_break_.reset();
  switch (board_.run_until(until)) {
    case Board::Stop::kTime:
    case Board::Stop::kMisuse:
      return std::nullopt;
    case Board::Stop::kBreakpoint:
      return stop_from(CpuStop::kBreakpoint);
    case Board::Stop::kWatchpoint:
      return watch_stop();
    case Board::Stop::kFault: {
      const auto fault = board_.fault();
      return StopEvent{StopEvent::Reason::kFault,
                       fault ? fault->pc : 0,
                       {},
                       fault ? fault->what : std::string("fault")};
    }
  }
  return std::nullopt;
}

bool BoardTarget::reset() {
  const Cycles before = board_.now();
  board_ = power_on_;
  for (const Entry& e : entries_) {
    arm(e, true);
  }
  reported_break_.reset();
  if (on_reset_) {
    on_reset_(before);
  }
  return true;
}

}  // namespace sim::gdb
