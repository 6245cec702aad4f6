#include "chip/cpuss.hpp"

#include "bus/registers.hpp"
#include "chip/access.hpp"

namespace sim {

namespace {
constexpr const char* kSource = "cpuss";

constexpr RegisterField kConfigFields[] = {
    {"VECT_IN_RAM", Cpuss::kConfigVectInRam, "vectors from SRAM (0x20000000), not flash"},
};
// Only CONFIG is modelled of the registers in the block's first 256 bytes.
constexpr Register kRegisters[] = {
    {Cpuss::kConfig, "CONFIG", "CPU subsystem configuration", Access::kReadWrite, 0, kConfigFields},
};
constexpr auto kIndex = index_registers<1>(kRegisters);
constexpr RegisterTable kTable{"CPUSS", kRegisters, kIndex, Cpuss::kEndOfRegisters};
}  // namespace

const RegisterTable& Cpuss::registers() { return kTable; }

Cpuss::Cpuss(std::uint32_t base, Diagnostics* diag, VectorTableSwitch* vectors)
    : reports_(kTable, kSource, base), diag_(diag), vectors_(vectors) {}

void Cpuss::reset() {
  config_ = register_at(kTable, kConfig).reset;
  apply_vector_base();
}

void Cpuss::apply_vector_base() {
  if (vectors_ != nullptr) {
    vectors_->set_vector_base(vectors_in_ram() ? kRamVectors : kFlashVectors);
  }
}

std::uint32_t Cpuss::read(std::uint32_t offset, unsigned size) {
  const RegisterAt at = locate(kTable, offset);
  if (!at.readable()) {
    reports_.refused_read(*diag_, at);
    return 0;
  }
  return chip::read_lanes(config_, offset, size);  // CONFIG
}

void Cpuss::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  const std::uint32_t v = value << l.shift;
  const RegisterAt at = locate(kTable, offset);
  if (!at.writable()) {
    reports_.refused_write(*diag_, at, v);
    return;
  }
  // CONFIG: only VECT_IN_RAM is implemented.
  const bool before = vectors_in_ram();
  chip::merge(config_, v, l.mask & fields_mask(*at.reg));
  if (vectors_in_ram() != before) {
    apply_vector_base();
  }
}

bool Cpuss::debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) {
  if (!reports_.debug_readable(offset, why)) {
    return false;
  }
  value = config_;
  return true;
}

Cycles Cpuss::stable_until(std::uint32_t offset, unsigned /*size*/) const {
  return reports_.stable_until(offset);
}

}  // namespace sim
