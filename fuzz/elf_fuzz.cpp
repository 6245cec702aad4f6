// Firmware images as the board loads them: the ELF reader must turn any bytes into an image or
// an ElfError, never into another exception or a crash, and an image it accepts must either
// load into the board's memories or be refused with an ElfError. An image the board takes then
// runs for a moment: whatever its code does, the core reports a fault, never crashes the host.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "bus/bus.hpp"
#include "elf/elf.hpp"

namespace {

// The board's memories: flash at 0 (read-only to the firmware), SRAM at 0x2000_0000.
sim::Bus board_memories() {
  sim::Bus bus;
  bus.add_memory("flash", 0x0000'0000, 32 * 1024, false);
  bus.add_memory("sram", 0x2000'0000, 4 * 1024, true);
  return bus;
}

const std::string& scratch_path() {
  static const std::string path = "/tmp/trivane_elf_fuzz." + std::to_string(getpid()) + ".elf";
  return path;
}

bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  sim::ElfImage image;
  try {
    image = sim::parse_elf(bytes, "fuzz.elf");
  } catch (const sim::ElfError&) {
    return 0;
  }
  for (const sim::ElfSymbol& s : image.symbols) {
    if (image.symbol(s.name) == nullptr) {
      __builtin_trap();  // a listed symbol that cannot be found by its name
    }
    (void)image.symbol_at(s.address);
    (void)image.symbol_at(s.address + s.size);
  }
  for (const sim::ElfSegment& seg : image.segments) {
    (void)image.symbol_at(seg.vaddr);
  }
  sim::Bus bus = board_memories();
  try {
    sim::load_into(bus, image);
  } catch (const sim::ElfError&) {
    return 0;
  }

  // The whole board on the image, from a file as trivane-sim reads it.
  if (!write_file(scratch_path(), data, size)) {
    return 0;
  }
  try {
    sim::Board board(scratch_path());
    board.diagnostics().set_echo(false);
    (void)board.run_for(20'000);
    (void)board.screen();
  } catch (const sim::LoadError&) {
  }
  std::remove(scratch_path().c_str());
  return 0;
}
