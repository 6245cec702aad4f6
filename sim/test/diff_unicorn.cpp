#include "test/diff_unicorn.hpp"

#include <cstdio>
#include <stdexcept>

namespace sim::diff {
namespace {

constexpr std::array<int, 16> kRegIds = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
  }
}

std::string flag_letters(std::uint32_t flags) {
  std::string s;
  s += (flags & 0x80000000u) ? 'N' : 'n';
  s += (flags & 0x40000000u) ? 'Z' : 'z';
  s += (flags & 0x20000000u) ? 'C' : 'c';
  s += (flags & 0x10000000u) ? 'V' : 'v';
  return s;
}

const char* reg_name(unsigned n) {
  static constexpr std::array<const char*, 16> kNames = {"r0",  "r1", "r2", "r3", "r4",  "r5",
                                                         "r6",  "r7", "r8", "r9", "r10", "r11",
                                                         "r12", "sp", "lr", "pc"};
  return kNames[n];
}

}  // namespace

std::string format_state(const ArmState& s) {
  std::string out;
  char buf[32];
  for (unsigned i = 0; i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "%4s %08x%s", reg_name(i), s.r[i], (i % 4 == 3) ? "\n" : "  ");
    out += buf;
  }
  return out + "  flags " + flag_letters(s.flags) + "\n";
}

std::string format_difference(const ArmState& ours, const ArmState& theirs) {
  std::string out;
  char buf[80];
  for (unsigned i = 0; i < 16; ++i) {
    if (ours.r[i] != theirs.r[i]) {
      std::snprintf(buf, sizeof buf, "  %s: ours 0x%08x, unicorn 0x%08x\n", reg_name(i), ours.r[i],
                    theirs.r[i]);
      out += buf;
    }
  }
  if (ours.flags != theirs.flags) {
    out += "  flags: ours " + flag_letters(ours.flags) + ", unicorn " + flag_letters(theirs.flags) +
           "\n";
  }
  return out;
}

Unicorn::Unicorn() {
  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "select the Cortex-M0 model");
}

Unicorn::~Unicorn() { uc_close(uc_); }

void Unicorn::map_memory(std::uint32_t base, std::uint32_t size, std::uint8_t* bytes) {
  check(uc_mem_map_ptr(uc_, base, size, UC_PROT_ALL, bytes), "map memory");
}

void Unicorn::map_mmio(std::uint32_t base, std::uint32_t size, MmioRead read, MmioWrite write) {
  mmio_.push_back(std::make_unique<MmioSlot>(MmioSlot{base, std::move(read), std::move(write)}));
  MmioSlot* slot = mmio_.back().get();
  check(uc_mmio_map(uc_, base, size, &Unicorn::mmio_read, slot, &Unicorn::mmio_write, slot),
        "map device window");
}

std::uint64_t Unicorn::mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* slot = static_cast<MmioSlot*>(user);
  return slot->read(slot->base + static_cast<std::uint32_t>(offset), size);
}

void Unicorn::mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                         void* user) {
  auto* slot = static_cast<MmioSlot*>(user);
  slot->write(slot->base + static_cast<std::uint32_t>(offset), size,
              static_cast<std::uint32_t>(value));
}

void Unicorn::flush_code() { check(uc_ctl_flush_tlb(uc_), "flush translated code"); }

std::uint32_t Unicorn::reg(unsigned n) const {
  std::uint32_t value = 0;
  check(uc_reg_read(uc_, kRegIds[n], &value), "read register");
  return value;
}

void Unicorn::set_reg(unsigned n, std::uint32_t value) {
  check(uc_reg_write(uc_, kRegIds[n], &value), "write register");
}

std::uint32_t Unicorn::flags() const {
  std::uint32_t value = 0;
  check(uc_reg_read(uc_, UC_ARM_REG_APSR, &value), "read APSR");
  return value & kFlagsMask;
}

void Unicorn::set_flags(std::uint32_t nzcv) {
  std::uint32_t value = nzcv & kFlagsMask;
  check(uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &value), "write APSR");
}

ArmState Unicorn::state() const {
  ArmState s;
  for (unsigned i = 0; i < 16; ++i) {
    s.r[i] = reg(i);
  }
  s.flags = flags();
  return s;
}

void Unicorn::set_state(const ArmState& s) {
  for (unsigned i = 0; i < 16; ++i) {
    set_reg(i, s.r[i]);
  }
  set_flags(s.flags);
}

std::uint32_t Unicorn::primask() const {
  std::uint32_t value = 0;
  check(uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &value), "read PRIMASK");
  return value;
}

void Unicorn::set_primask(std::uint32_t value) {
  check(uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &value), "write PRIMASK");
}

uc_err Unicorn::step(std::uint64_t count) {
  // The Thumb bit goes into the start address; Unicorn reports the PC without it.
  return uc_emu_start(uc_, reg(15) | 1u, 0, 0, count);
}

uc_err Unicorn::run_until(std::uint32_t until) {
  return uc_emu_start(uc_, reg(15) | 1u, until, 0, 0);
}

void Unicorn::stop() { uc_emu_stop(uc_); }

}  // namespace sim::diff
