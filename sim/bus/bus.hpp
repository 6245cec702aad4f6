#pragma once
// The system bus: address decoding to memories and memory-mapped models, by access size.
// An access that no region answers is a bus fault, which the core turns into a HardFault.
//
// Memories are owned by the bus, so copying a bus copies their bytes. Assigning a bus from
// another of the same layout (a snapshot) copies the bytes into its own memories, which stay
// where they are (the core reads them directly), and keeps its own device windows: each bus stays
// wired to its own models.
// A device access finds its window by address page (4 KiB), through a two-level table that
// copies of a bus share (it names windows by index, never by pointer).

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bus/device.hpp"

namespace sim {

class Bus {
 public:
  // A memory region of `size` bytes at `base`, zero-filled. Writes to a read-only region are bus
  // faults (and are reported as misuse). Regions must not overlap (std::invalid_argument).
  void add_memory(const std::string& name, std::uint32_t base, std::uint32_t size, bool writable);
  // Bytes of the memory region that starts at `base` (for loading images), or nullptr.
  std::uint8_t* memory_at(std::uint32_t base);
  const std::uint8_t* memory_at(std::uint32_t base) const;
  // Bytes [address, address + length) when they lie inside one memory region, else nullptr.
  std::uint8_t* memory_span(std::uint32_t address, std::uint32_t length);

  // A window of `size` bytes at `base` answered by `device` (offsets relative to base).
  void add_device(const std::string& name, std::uint32_t base, std::uint32_t size, Device* device);
  void rebind_device(const std::string& name, Device* device);

  // Firmware accesses; size is 1, 2 or 4 and the address is aligned to it (the core checks
  // alignment). Answer false on a bus fault; last_error() then says why.
  // A device access is decoded inline by its page; memories and faults take the other path.
  bool read(std::uint32_t address, unsigned size, std::uint32_t& value) {
    if (const Window* w = device_window(address, size)) {
      value = w->device->read(address - w->base, size);
      return true;
    }
    return read_other(address, size, value);
  }
  bool write(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (const Window* w = device_window(address, size)) {
      w->device->write(address - w->base, lanes(value, size), size);
      return true;
    }
    return write_other(address, size, value);
  }
  // The device window that wholly holds an access of `size` bytes at `address`, for a caller
  // that keeps it to reach the device itself: valid while device_version() stays as it was.
  // Size 0 and no device where no device answers there.
  struct DeviceWindow {
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    Device* device = nullptr;
  };
  DeviceWindow device_at(std::uint32_t address, unsigned size);
  // Bumped whenever a device window is added or rebound.
  std::uint64_t device_version() const { return device_version_; }
  // What a store of `size` bytes hands a device: only its own lanes.
  static std::uint32_t lanes(std::uint32_t value, unsigned size) {
    return size == 4 ? value : value & ((1u << (8 * size)) - 1u);
  }

  // "unmapped read of 4 bytes at 0x50000000", "write of 2 bytes to read-only flash at 0x...".
  const std::string& last_error() const { return last_error_; }

  // Debugger and test access to memories only: no device is touched. False when unmapped.
  // poke writes read-only memories too (loading, breakpoints).
  bool peek(std::uint32_t address, unsigned size, std::uint32_t& value) const;
  bool poke(std::uint32_t address, unsigned size, std::uint32_t value);

  // Debugger reads of the aligned word at `address`: memories as peek(), device registers
  // through Device::debug_read. False, with the reason in `why`, for what a debugger may not read
  // and for unmapped addresses.
  bool debug_read(std::uint32_t address, std::uint32_t& value, std::string& why);
  // Device::stable_until of the register at `address`; kNever in memory, 0 where nothing is.
  Cycles stable_until(std::uint32_t address, unsigned size);
  // What [address, address + length) lies in: one memory, one device window or neither.
  enum class Region { kNone, kMemory, kDevice };
  Region region(std::uint32_t address, std::uint32_t length) const;

  void set_diagnostics(Diagnostics* diagnostics) { diag_ = diagnostics; }

  // The memories as the core's fast path sees them. The pointers stay valid until a region is
  // added or the bus is copied or destroyed.
  struct MemoryView {
    std::uint32_t base;
    std::uint32_t size;
    std::uint8_t* bytes;
    bool writable;
  };
  std::vector<MemoryView> memory_views();
  // Bumped whenever the bytes of a read-only memory may change (poke, memory_at, memory_span)
  // and whenever a region is added: the core then drops the instructions it decoded.
  std::uint64_t memory_version() const { return memory_version_; }

 private:
  struct Memory {
    std::string name;
    std::uint32_t base;
    std::uint32_t size;
    bool writable;
    std::vector<std::uint8_t> bytes;
    Memory(std::string n, std::uint32_t b, std::uint32_t s, bool w, std::vector<std::uint8_t> v)
        : name(std::move(n)), base(b), size(s), writable(w), bytes(std::move(v)) {}
    Memory(const Memory&) = default;
    Memory(Memory&&) noexcept = default;
    Memory& operator=(Memory&&) noexcept = default;
    // The bytes are copied in place; a region of another size or place takes the other's.
    Memory& operator=(const Memory& other) {
      if (base == other.base && bytes.size() == other.bytes.size()) {
        std::copy(other.bytes.begin(), other.bytes.end(), bytes.begin());
      } else {
        bytes = other.bytes;
      }
      name = other.name;
      base = other.base;
      size = other.size;
      writable = other.writable;
      return *this;
    }
  };
  struct Window {
    std::string name;
    std::uint32_t base;
    std::uint32_t size;
    Device* device;
  };

  // Which window holds each 4 KiB page: top_[address >> 24] is 0 where no window lies in those
  // 16 MiB, else 1 + the number t of a second-level table, whose entry at t * 4096 +
  // ((address >> 12) & 0xFFF) is 0 or 1 + the index of the window. The tables name windows by
  // index, so copies of a bus share them; second_ points into what pages_ holds.
  static constexpr unsigned kPageBits = 12;
  static constexpr unsigned kPagesPerTable = 4096;
  Memory* find_memory(std::uint32_t address, unsigned size);
  const Memory* find_memory(std::uint32_t address, unsigned size) const;
  Window* find_window(std::uint32_t address, unsigned size);
  // The window that holds an access of 1, 2 or 4 bytes wholly, when a device answers there.
  const Window* device_window(std::uint32_t address, unsigned size) const {
    const unsigned table = top_[address >> 24];
    if (table == 0) {
      return nullptr;
    }
    const unsigned index =
        second_[(table - 1) * kPagesPerTable + ((address >> kPageBits) & (kPagesPerTable - 1))];
    if (index == 0 || (size != 1 && size != 2 && size != 4)) {
      return nullptr;
    }
    const Window& w = windows_[index - 1];
    const std::uint32_t offset = address - w.base;
    return offset < w.size && size <= w.size - offset && w.device != nullptr ? &w : nullptr;
  }
  bool read_other(std::uint32_t address, unsigned size, std::uint32_t& value);
  bool write_other(std::uint32_t address, unsigned size, std::uint32_t value);
  void check_free(const std::string& name, std::uint32_t base, std::uint32_t size) const;
  void fail(std::string text);
  void touched(const Memory& m) {
    if (!m.writable) {
      ++memory_version_;
    }
  }

  std::vector<Memory> memories_;
  Kept<std::vector<Window>> windows_;  // wiring: each bus keeps its own models
  // The page tables go with the windows they name.
  Kept<std::array<std::uint16_t, 256>> top_{};
  Kept<std::shared_ptr<std::vector<std::uint8_t>>> pages_;
  Kept<const std::uint8_t*> second_ = nullptr;
  Kept<Diagnostics*> diag_ = nullptr;
  std::string last_error_;
  std::uint64_t memory_version_ = 0;
  Kept<std::uint64_t> device_version_ = 0;  // goes with the windows
};

}  // namespace sim
