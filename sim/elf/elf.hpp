#pragma once
// Loading of firmware images: 32-bit little-endian ARM ELF executables. The loadable segments
// are placed at their physical (load) addresses, as a flash programmer places them, so the
// initial values of .data sit in flash where the start-up code copies them from.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// An image that cannot be used; the message names the file and the reason.
struct ElfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A PT_LOAD segment. Only `data` (the file bytes) is loaded; the rest up to memsz is left to
// the start-up code, which zeroes .bss.
struct ElfSegment {
  std::uint32_t paddr;  // load address
  std::uint32_t vaddr;  // run address
  std::uint32_t memsz;
  std::uint32_t flags;  // PF_X 1, PF_W 2, PF_R 4
  std::vector<std::uint8_t> data;
};

struct ElfSymbol {
  enum class Type { kNone, kObject, kFunc, kSection, kFile, kOther };
  std::string name;
  std::uint32_t address;  // for functions without the Thumb bit
  std::uint32_t size;
  Type type;
  bool global;  // global or weak binding
};

struct ElfImage {
  std::string path;
  std::uint32_t entry = 0;
  std::vector<ElfSegment> segments;
  std::vector<ElfSymbol> symbols;

  // The symbol of that name (a global one before a local one), or nullptr.
  const ElfSymbol* symbol(std::string_view name) const;
  // The function or object whose extent holds `address`, or nullptr.
  const ElfSymbol* symbol_at(std::uint32_t address) const;
};

// The largest image file load_elf reads: the chip's flash is 32 KiB, so even an image with all
// its debug information stays far below this.
inline constexpr std::uint64_t kMaxImageBytes = 16u << 20;

// Reads and checks an image. Throws ElfError, also for a file that is not a regular file (a
// device or a pipe would be read without end) or is larger than kMaxImageBytes.
ElfImage load_elf(const std::string& path);
// The same for bytes already in memory; `path` names them in messages.
ElfImage parse_elf(const std::vector<std::uint8_t>& bytes, const std::string& path);

// Throws the ElfError for a segment that no memory region holds.
[[noreturn]] void throw_no_room(const ElfImage& image, const ElfSegment& segment);

// Writes every segment's file bytes into `memories` (a Bus, or anything with its
// memory_span(address, length)) at its load address. Throws ElfError when a segment does not lie
// inside one memory region.
template <class Memories>
void load_into(Memories& memories, const ElfImage& image) {
  for (const ElfSegment& s : image.segments) {
    if (s.data.empty()) {
      continue;
    }
    const auto size = static_cast<std::uint32_t>(s.data.size());
    std::uint8_t* target = memories.memory_span(s.paddr, size);
    if (target == nullptr) {
      throw_no_room(image, s);
    }
    std::memcpy(target, s.data.data(), size);
  }
}

}  // namespace sim
