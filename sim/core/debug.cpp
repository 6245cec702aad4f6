// Debugging the core: breakpoints, watchpoints, the execution observer, and word access to the
// system control space for debuggers.

#include <algorithm>

#include "core/cpu.hpp"

namespace sim {

namespace {

constexpr std::uint32_t kScsBase = SystemControl::kBase;
constexpr std::uint32_t kScsSize = SystemControl::kSize;

}  // namespace

void Cpu::check_watch(std::uint32_t address, unsigned size, bool write) {
  for (const Watchpoint& w : watchpoints_) {
    const bool kind = w.kind == Watch::kAccess || (w.kind == Watch::kWrite) == write;
    const std::uint64_t end = static_cast<std::uint64_t>(address) + size;
    const std::uint64_t wend = static_cast<std::uint64_t>(w.address) + w.length;
    if (kind && address < wend && w.address < end) {
      watch_hit_ = address;
      stop_watch_ = true;
      stop_soon();
      return;
    }
  }
}

bool Cpu::breakpoint_at(std::uint32_t address) const {
  return std::find(breakpoints_.begin(), breakpoints_.end(), address) != breakpoints_.end();
}

bool Cpu::debug_read(std::uint32_t address, std::uint32_t& value) {
  if (address - kScsBase >= kScsSize || (address & 3) != 0) {
    return false;
  }
  value = system_.read(address - kScsBase, 4);
  return true;
}

bool Cpu::debug_peek(std::uint32_t address, std::uint32_t& value) {
  return address - kScsBase < kScsSize && system_.peek(address - kScsBase, value);
}

bool Cpu::debug_write(std::uint32_t address, std::uint32_t value) {
  if (address - kScsBase >= kScsSize || (address & 3) != 0) {
    return false;
  }
  system_.write(address - kScsBase, value, 4);
  return true;
}

void Cpu::add_breakpoint(std::uint32_t address) {
  address &= ~1u;
  if (!breakpoint_at(address)) {
    breakpoints_.push_back(address);
  }
  debug_ = true;
}

void Cpu::remove_breakpoint(std::uint32_t address) {
  address &= ~1u;
  std::erase(breakpoints_, address);
  update_debug();
}

void Cpu::add_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
  watchpoints_.push_back(Watchpoint{address, length == 0 ? 1 : length, kind});
  debug_ = true;
}

void Cpu::remove_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
  length = length == 0 ? 1 : length;
  std::erase_if(watchpoints_, [&](const Watchpoint& w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  update_debug();
}

void Cpu::set_execution_observer(TraceObserver* observer) {
  execution_observer_ = observer;
  update_debug();
  stop_soon();  // a run in the fast loop goes on in the observed one
}

}  // namespace sim
