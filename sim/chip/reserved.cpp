#include "chip/reserved.hpp"

#include "chip/access.hpp"

namespace sim {

Reserved::Reserved(std::string name, std::uint32_t base, bool read_only, Diagnostics* diag)
    : name_(std::move(name)), base_(base), read_only_(read_only), diag_(diag) {}

std::uint32_t Reserved::read(std::uint32_t offset, unsigned /*size*/) {
  diag_->note(name_, "read at " + chip::hex(base_ + (offset & ~3u)) + ": not modelled, answers 0");
  return 0;
}

void Reserved::write(std::uint32_t offset, std::uint32_t value, unsigned /*size*/) {
  if (read_only_) {
    diag_->misuse(name_, "write of " + chip::hex(value) + " to " + chip::hex(base_ + offset) +
                             ", which is read only");
  } else {
    diag_->note(name_, "write at " + chip::hex(base_ + (offset & ~3u)) + ": not modelled, ignored");
  }
}

bool Reserved::debug_read(std::uint32_t offset, std::uint32_t& /*value*/, std::string& why) {
  why = name_ + " at " + chip::hex(base_ + offset) + " is not modelled";
  return false;
}

}  // namespace sim
