#include "test/diff_lockstep.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

#include "bus/bus.hpp"
#include "chip/memory_map.hpp"
#include "core/cpu.hpp"
#include "test/diff_state.hpp"
#include "test/diff_unicorn.hpp"

namespace sim::diff {
namespace {

using chip::kFlashBase;
using chip::kFlashSize;
using chip::kPeripheralBase;
using chip::kPeripheralSize;
using chip::kSramBase;
using chip::kSramSize;

struct Access {
  bool write;
  std::uint32_t address;
  unsigned size;
  std::uint32_t value;
};

std::string describe(const Access& a) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s of %u bytes at 0x%08x (0x%x)", a.write ? "write" : "read",
                a.size, a.address, a.value);
  return buf;
}

// Peripheral space as our core sees it in the lockstep: memory that logs every access.
class RecordingDevice final : public Device {
 public:
  RecordingDevice() : bytes_(kPeripheralSize) {}

  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
      value |= static_cast<std::uint32_t>(bytes_[offset + i]) << (8 * i);
    }
    log.push_back(Access{false, kPeripheralBase + offset, size, value});
    return value;
  }

  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    // The bus hands over the whole source register for byte and halfword stores.
    value &= size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    for (unsigned i = 0; i < size; ++i) {
      bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    log.push_back(Access{true, kPeripheralBase + offset, size, value});
  }

  std::vector<Access> log;  // accesses of the current block

 private:
  std::vector<std::uint8_t> bytes_;
};

// Feeds our core's log of the current block to Unicorn's accesses, in order.
struct Replay {
  const std::vector<Access>* log = nullptr;
  std::size_t next = 0;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t flip_read = 0;
  std::string error;

  const Access* expect(bool write, std::uint32_t address, unsigned size, std::uint32_t value) {
    const Access seen{write, address, size, value};
    if (!error.empty()) {
      return nullptr;
    }
    if (next >= log->size()) {
      error = "unicorn made a " + describe(seen) + " that our core did not make";
      return nullptr;
    }
    const Access& ours = (*log)[next];
    if (ours.write != write || ours.address != address || ours.size != size ||
        (write && ours.value != value)) {
      error = "device access " + std::to_string(next) + " of the block: ours " + describe(ours) +
              ", unicorn " + describe(seen);
      return nullptr;
    }
    ++next;
    return &ours;
  }
};

std::string where(const ElfImage& image, std::uint32_t pc) {
  char buf[96];
  const ElfSymbol* sym = image.symbol_at(pc);
  if (sym != nullptr) {
    std::snprintf(buf, sizeof buf, "0x%08x (%s+0x%x)", pc, sym->name.c_str(), pc - sym->address);
  } else {
    std::snprintf(buf, sizeof buf, "0x%08x", pc);
  }
  return buf;
}

}  // namespace

LockstepResult run_lockstep(const ElfImage& image, const LockstepOptions& options) {
  LockstepResult result;

  Bus bus;
  Scheduler scheduler;
  Diagnostics diagnostics;
  diagnostics.set_echo(false);
  bus.set_diagnostics(&diagnostics);
  bus.add_memory("flash", kFlashBase, kFlashSize, false);
  bus.add_memory("sram", kSramBase, kSramSize, true);
  RecordingDevice device;
  bus.add_device("peripherals", kPeripheralBase, kPeripheralSize, &device);
  load_into(bus, image);
  Cpu cpu(bus, scheduler, diagnostics);
  diagnostics.bind(&scheduler, cpu.current_pc_ptr());
  cpu.reset();

  // Unicorn gets its own copies of the memories: they must evolve alike, not be shared.
  std::vector<std::uint8_t> uc_flash(bus.memory_at(kFlashBase),
                                     bus.memory_at(kFlashBase) + kFlashSize);
  std::vector<std::uint8_t> uc_ram(bus.memory_at(kSramBase), bus.memory_at(kSramBase) + kSramSize);
  Unicorn uc;
  uc.map_memory(kFlashBase, kFlashSize, uc_flash.data());
  uc.map_memory(kSramBase, kSramSize, uc_ram.data());
  std::vector<std::uint8_t> uc_system(SystemControl::kSize);
  uc.map_memory(SystemControl::kBase, SystemControl::kSize, uc_system.data());
  Replay replay;
  replay.log = &device.log;
  replay.flip_read = options.flip_read;
  uc.map_mmio(
      kPeripheralBase, kPeripheralSize,
      [&](std::uint32_t address, unsigned size) -> std::uint32_t {
        const Access* a = replay.expect(false, address, size, 0);
        if (a == nullptr) {
          uc.stop();
          return 0;
        }
        return replay.reads++ == replay.flip_read ? a->value ^ 1u : a->value;
      },
      [&](std::uint32_t address, unsigned size, std::uint32_t value) {
        if (replay.expect(true, address, size, value) == nullptr) {
          uc.stop();
          return;
        }
        ++replay.writes;
      });
  uc.set_state(state_of(cpu));

  ArmState block_start = state_of(cpu);
  std::uint64_t in_block = 0;
  auto fail = [&](const std::string& what) {
    char head[64];
    std::snprintf(head, sizeof head, "after instruction %llu, in the block of %llu from ",
                  static_cast<unsigned long long>(result.instructions),
                  static_cast<unsigned long long>(in_block));
    result.failure = head + where(image, block_start.r[15]) + ":\n" + what;
    std::string log;
    for (const Access& a : device.log) {
      log += "  " + describe(a) + "\n";
    }
    if (!log.empty()) {
      result.failure += "our core's device accesses in the block:\n" + log;
    }
  };

  while (result.instructions < options.max_instructions) {
    const std::uint32_t pc = cpu.reg(15);
    const CpuStop stop = cpu.step();
    ++in_block;
    ++result.instructions;
    if (stop != CpuStop::kLimit || cpu.last_fault()) {
      fail("our core stopped at " + where(image, pc) +
           (cpu.last_fault() ? ": " + cpu.last_fault()->what : std::string()));
      break;
    }
    const std::uint32_t next = cpu.reg(15);
    if ((next == pc + 2 || next == pc + 4) && result.instructions < options.max_instructions) {
      continue;
    }

    replay.next = 0;
    const uc_err err = uc.step(in_block);
    if (!replay.error.empty()) {
      fail(replay.error + "\n");
      break;
    }
    if (err != UC_ERR_OK) {
      fail(std::string("unicorn stopped at ") + where(image, uc.reg(15)) + ": " + uc_strerror(err) +
           "\n");
      break;
    }
    if (replay.next != device.log.size()) {
      fail("unicorn did not make our core's " + describe(device.log[replay.next]) + "\n");
      break;
    }
    const ArmState ours = state_of(cpu);
    const ArmState theirs = uc.state();
    const bool same_ram = std::memcmp(bus.memory_at(kSramBase), uc_ram.data(), kSramSize) == 0;
    const bool same_primask = cpu.primask() == uc.primask();
    if (!(ours == theirs) || !same_ram || !same_primask) {
      std::string what =
          "state at the block's start:\n" + format_state(block_start) + "ours:\n" +
          format_state(ours) + "unicorn:\n" + format_state(theirs) + "differences:\n" +
          format_difference(ours, theirs) +
          memory_difference(kSramBase, bus.memory_at(kSramBase), uc_ram.data(), kSramSize);
      if (!same_primask) {
        what += "  primask: ours " + std::to_string(cpu.primask()) + ", unicorn " +
                std::to_string(uc.primask()) + "\n";
      }
      fail(what);
      break;
    }
    ++result.blocks;
    device.log.clear();
    block_start = ours;
    in_block = 0;
  }
  result.device_reads = replay.reads;
  result.device_writes = replay.writes;
  return result;
}

}  // namespace sim::diff
