#pragma once
// Unicorn (QEMU's Thumb translator in Cortex-M mode) as an independent reference for our core.
// It has no cycle model: only architectural state is compared against it. Test-only.

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim::diff {

// Architectural state that both engines must agree on.
struct ArmState {
  std::array<std::uint32_t, 16> r{};  // r15 = address of the next instruction
  std::uint32_t flags = 0;            // N Z C V in bits 31..28, the rest 0

  bool operator==(const ArmState&) const = default;
};

inline constexpr std::uint32_t kFlagsMask = 0xF0000000u;

// "r0 00000000  r1 ... nzCv", one line per four registers.
std::string format_state(const ArmState& s);
// Lines naming each register and flag that differs, with both values.
std::string format_difference(const ArmState& ours, const ArmState& theirs);

class Unicorn {
 public:
  // Called for accesses to a window mapped with map_mmio (absolute addresses).
  using MmioRead = std::function<std::uint32_t(std::uint32_t address, unsigned size)>;
  using MmioWrite = std::function<void(std::uint32_t address, unsigned size, std::uint32_t value)>;

  // A Cortex-M0 (Thumb, M profile). Throws std::runtime_error when Unicorn refuses.
  Unicorn();
  ~Unicorn();
  Unicorn(const Unicorn&) = delete;
  Unicorn& operator=(const Unicorn&) = delete;

  // Memory that Unicorn reads and writes in place: `bytes` must outlive the engine. Base and size
  // are multiples of 4 KiB.
  void map_memory(std::uint32_t base, std::uint32_t size, std::uint8_t* bytes);
  // A window whose every access goes to the callbacks.
  void map_mmio(std::uint32_t base, std::uint32_t size, MmioRead read, MmioWrite write);

  // Drops translated code, after the code bytes changed.
  void flush_code();

  std::uint32_t reg(unsigned n) const;
  void set_reg(unsigned n, std::uint32_t value);
  std::uint32_t flags() const;
  void set_flags(std::uint32_t nzcv);
  ArmState state() const;
  void set_state(const ArmState& s);
  std::uint32_t primask() const;
  void set_primask(std::uint32_t value);

  // Runs `count` instructions from r15 (Unicorn counts them with a hook of its own).
  uc_err step(std::uint64_t count = 1);
  // Runs from r15 without any hook until the next instruction would be at `until`.
  uc_err run_until(std::uint32_t until);
  // Stops a run from inside a callback.
  void stop();

  uc_engine* handle() { return uc_; }

 private:
  // One per mapped window; the base rides along so callbacks see absolute addresses.
  struct MmioSlot {
    std::uint32_t base;
    MmioRead read;
    MmioWrite write;
  };
  static std::uint64_t mmio_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* user);
  static void mmio_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                         void* user);

  uc_engine* uc_ = nullptr;
  std::vector<std::unique_ptr<MmioSlot>> mmio_;
};

}  // namespace sim::diff
