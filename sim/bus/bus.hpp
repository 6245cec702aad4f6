#pragma once
// The system bus: address decoding to memories and memory-mapped models, by access size.
// An access that no region answers is a bus fault, which the core turns into a HardFault.
//
// Memories are owned by the bus, so copying a bus copies their bytes; device regions hold
// pointers that the owner points at its own models again after a copy (rebind_device).

#include <cstdint>
#include <string>
#include <vector>

#include "bus/device.hpp"

namespace sim {

class Bus {
 public:
  // A memory region of `size` bytes at `base`, zero-filled. Writes to a read-only region are bus
  // faults (and are reported as misuse).
  void add_memory(const std::string& name, std::uint32_t base, std::uint32_t size, bool writable);
  // Bytes of the memory region that starts at `base` (for loading images), or nullptr.
  std::uint8_t* memory_at(std::uint32_t base);
  const std::uint8_t* memory_at(std::uint32_t base) const;

  // A window of `size` bytes at `base` answered by `device` (offsets relative to base).
  void add_device(const std::string& name, std::uint32_t base, std::uint32_t size, Device* device);
  void rebind_device(const std::string& name, Device* device);

  // Firmware accesses; size is 1, 2 or 4 and the address is aligned to it (the core checks
  // alignment). Answer false on a bus fault.
  bool read(std::uint32_t address, unsigned size, std::uint32_t& value);
  bool write(std::uint32_t address, unsigned size, std::uint32_t value);

  // Debugger and test access to memories only: no device is touched. False when unmapped.
  bool peek(std::uint32_t address, unsigned size, std::uint32_t& value) const;
  bool poke(std::uint32_t address, unsigned size, std::uint32_t value);

  void set_diagnostics(Diagnostics* diagnostics) { diag_ = diagnostics; }

 private:
  struct Memory {
    std::string name;
    std::uint32_t base;
    std::uint32_t size;
    bool writable;
    std::vector<std::uint8_t> bytes;
  };
  struct Window {
    std::string name;
    std::uint32_t base;
    std::uint32_t size;
    Device* device;
  };

  std::vector<Memory> memories_;
  std::vector<Window> windows_;
  Diagnostics* diag_ = nullptr;
};

}  // namespace sim
