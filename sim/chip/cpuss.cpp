#include "chip/cpuss.hpp"

#include "chip/access.hpp"

namespace sim {

namespace {
constexpr const char* kSource = "cpuss";
}

Cpuss::Cpuss(std::uint32_t base, Diagnostics* diag, VectorTableSwitch* vectors)
    : base_(base), diag_(diag), vectors_(vectors) {}

void Cpuss::reset() {
  config_ = 0;
  apply_vector_base();
}

void Cpuss::apply_vector_base() {
  if (vectors_ != nullptr) {
    vectors_->set_vector_base(vectors_in_ram() ? kRamVectors : kFlashVectors);
  }
}

std::uint32_t Cpuss::read(std::uint32_t offset, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  switch (l.reg) {
    case kConfig:
      return chip::read_lanes(config_, offset, size);
    default:
      if (l.reg >= kFirstUnmodelled && l.reg < kEndOfRegisters) {
        diag_->note(kSource,
                    "read of unmodelled register " + chip::hex_offset(base_, l.reg) + " answers 0");
      } else {
        diag_->misuse(kSource,
                      "read of " + chip::hex_offset(base_, l.reg) + ", which is no CPUSS register");
      }
      return 0;
  }
}

void Cpuss::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  const std::uint32_t v = value << l.shift;
  switch (l.reg) {
    case kConfig: {
      const bool before = vectors_in_ram();
      // Only VECT_IN_RAM is implemented in this register.
      chip::merge(config_, v, l.mask & kConfigVectInRam);
      if (vectors_in_ram() != before) {
        apply_vector_base();
      }
      return;
    }
    default:
      if (l.reg >= kFirstUnmodelled && l.reg < kEndOfRegisters) {
        diag_->note(kSource, "write of " + chip::hex(v) + " to unmodelled register " +
                                 chip::hex_offset(base_, l.reg) + " ignored");
      } else {
        diag_->misuse(
            kSource, "write to " + chip::hex_offset(base_, l.reg) + ", which is no CPUSS register");
      }
      return;
  }
}

bool Cpuss::debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) {
  if (offset == kConfig) {
    value = config_;
    return true;
  }
  why = (offset >= kFirstUnmodelled && offset < kEndOfRegisters ? "CPUSS register "
                                                                : "no CPUSS register at ") +
        chip::hex_offset(base_, offset) +
        (offset >= kFirstUnmodelled && offset < kEndOfRegisters ? " is not modelled" : "");
  return false;
}

}  // namespace sim
