/*
 * Turns the bytes of an ARM executable into an ElfImage, or throws an ElfError naming the path and
 * the reason. load_elf reads the file and hands its bytes to parse_elf, which checks the header,
 * collects the loadable segments and calls read_symbols last to fill the symbol list. Both parsing
 * steps read numbers through Reader, whose reads do not test the offset themselves, so each table
 * is tested with fits before it is read. Afterwards symbol and symbol_at search the finished list
 * from front to back.
 */
#include "elf/elf.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file/input_file.hpp"

namespace sim {
namespace {

constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr unsigned kEhdrSize = 52;
constexpr unsigned kPhdrSize = 32;
constexpr unsigned kShdrSize = 40;
constexpr unsigned kSymSize = 16;

// Bounds-checked little-endian reads from the file bytes.
class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& bytes, const std::string& path)
      : bytes_(bytes), path_(path) {}

  [[noreturn]] void fail(const std::string& reason) const { throw ElfError(path_ + ": " + reason); }
  // Subtracting after the first test keeps the sum from overflowing: for 100 bytes, offset 90 with
  // length 10 fits, length 11 does not, and offset 101 fails before the subtraction could wrap.
  bool fits(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  std::uint32_t u8(std::uint64_t at) const { return bytes_[at]; }
  std::uint32_t u16(std::uint64_t at) const { return u8(at) | u8(at + 1) << 8; }
  std::uint32_t u32(std::uint64_t at) const { return u16(at) | u16(at + 2) << 16; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  // Held by reference, so both the bytes and the path must outlive the Reader.
  const std::vector<std::uint8_t>& bytes_;
  const std::string& path_;
};

// Appends the named entries of each symbol table section to image.symbols. It reads the ELF header
// at fixed offsets without a test, relying on parse_elf having checked that the full header is
// there.
void read_symbols(const Reader& in, ElfImage& image) {
  const std::uint32_t shoff = in.u32(32);
  const std::uint32_t shentsize = in.u16(46);
  const std::uint32_t shnum = in.u16(48);
  if (shnum == 0) {
    return;
  }
  if (shentsize != kShdrSize) {
    in.fail("section header size " + std::to_string(shentsize) + " is not " +
            std::to_string(kShdrSize));
  }
  if (!in.fits(shoff, std::uint64_t{shnum} * kShdrSize)) {
    in.fail("section headers lie outside the file");
  }
  for (std::uint32_t i = 0; i < shnum; ++i) {
    const std::uint64_t sh = shoff + std::uint64_t{i} * kShdrSize;
    if (in.u32(sh + 4) != kShtSymtab) {
      continue;
    }
    const std::uint32_t offset = in.u32(sh + 16);
    const std::uint32_t size = in.u32(sh + 20);
    const std::uint32_t link = in.u32(sh + 24);
    if (!in.fits(offset, size) || link >= shnum) {
      in.fail("symbol table (section " + std::to_string(i) + ") lies outside the file");
    }
    const std::uint64_t strsh = shoff + std::uint64_t{link} * kShdrSize;
    const std::uint32_t stroff = in.u32(strsh + 16);
    const std::uint32_t strsize = in.u32(strsh + 20);
    if (!in.fits(stroff, strsize)) {
      in.fail("string table (section " + std::to_string(link) + ") lies outside the file");
    }
    // A trailing piece shorter than one entry is ignored: a size of 40 gives entries at 0 and 16,
    // while one at 32 would end at 48.
    for (std::uint64_t at = offset; at + kSymSize <= std::uint64_t{offset} + size; at += kSymSize) {
      const std::uint32_t name = in.u32(at);
      const std::uint32_t info = in.u8(at + 12);
      if (name == 0) {
        continue;
      }
      if (name >= strsize) {
        in.fail("symbol name at " + std::to_string(at) + " lies outside its string table");
      }
      const auto* text = reinterpret_cast<const char*>(in.bytes().data() + stroff + name);
      // The search stops at the end of the string table, so reaching the limit means no terminator
      // was found: with strsize 10 and name 7, a length of 3 is an error.
      const std::size_t length = strnlen(text, strsize - name);
      if (length == strsize - name) {
        in.fail("symbol name at " + std::to_string(at) + " is not terminated");
      }
      ElfSymbol::Type type;
      // The low four bits hold the type and the high four the binding, so 0x12 is a function (2)
      // with global binding (1).
      switch (info & 15) {
        case 0:
          type = ElfSymbol::Type::kNone;
          break;
        case 1:
          type = ElfSymbol::Type::kObject;
          break;
        case 2:
          type = ElfSymbol::Type::kFunc;
          break;
        case 3:
          type = ElfSymbol::Type::kSection;
          break;
        case 4:
          type = ElfSymbol::Type::kFile;
          break;
        default:
          type = ElfSymbol::Type::kOther;
          break;
      }
      std::uint32_t address = in.u32(at + 4);
      // Bit 0 of an ARM function symbol marks Thumb code and is no part of the address; 0x101
      // becomes 0x100, which lets symbol_at match the first instruction.
      if (type == ElfSymbol::Type::kFunc) {
        address &= ~1u;
      }
      const std::uint32_t binding = info >> 4;
      image.symbols.push_back(ElfSymbol{std::string(text, length), address, in.u32(at + 8), type,
                                        binding == 1 || binding == 2});
    }
  }
}

}  // namespace

// A global match returns at once, while the first local one is only remembered until the whole
// list has been searched. The result points into symbols, so it is valid only while that vector is
// unchanged.
const ElfSymbol* ElfImage::symbol(std::string_view name) const {
  const ElfSymbol* local = nullptr;
  for (const ElfSymbol& s : symbols) {
    if (s.name == name) {
      if (s.global) {
        return &s;
      }
      if (local == nullptr) {
        local = &s;
      }
    }
  }
  return local;
}

// The first match in table order wins. Comparing address - s.address with the size avoids overflow
// at the top of the address space, and a symbol of size 0 never matches.
const ElfSymbol* ElfImage::symbol_at(std::uint32_t address) const {
  for (const ElfSymbol& s : symbols) {
    if ((s.type == ElfSymbol::Type::kFunc || s.type == ElfSymbol::Type::kObject) &&
        address >= s.address && address - s.address < s.size) {
      return &s;
    }
  }
  return nullptr;
}

ElfImage parse_elf(const std::vector<std::uint8_t>& bytes, const std::string& path) {
  const Reader in(bytes, path);
  // The literal is in two pieces because E is a hex digit and would otherwise be taken into the
  // \x7f escape.
  if (bytes.size() < 4 || std::memcmp(bytes.data(),
                                      "\x7f"
                                      "ELF",
                                      4) != 0) {
    in.fail("not an ELF file");
  }
  // Must come before the fixed-offset reads, which reach as far as byte 49 in read_symbols.
  if (bytes.size() < kEhdrSize) {
    in.fail("ELF header is cut short (" + std::to_string(bytes.size()) + " bytes)");
  }
  if (bytes[4] != 1) {
    in.fail("not a 32-bit ELF file (class " + std::to_string(bytes[4]) + ")");
  }
  if (bytes[5] != 1) {
    in.fail("not a little-endian ELF file (data encoding " + std::to_string(bytes[5]) + ")");
  }
  const std::uint32_t type = in.u16(16);
  const std::uint32_t machine = in.u16(18);
  if (machine != kEmArm) {
    in.fail("not an ARM image (machine " + std::to_string(machine) + ")");
  }
  if (type != kEtExec) {
    in.fail("not an executable (ELF type " + std::to_string(type) + ")");
  }

  ElfImage image;
  image.path = path;
  image.entry = in.u32(24);
  const std::uint32_t phoff = in.u32(28);
  const std::uint32_t phentsize = in.u16(42);
  const std::uint32_t phnum = in.u16(44);
  if (phnum != 0 && phentsize != kPhdrSize) {
    in.fail("program header size " + std::to_string(phentsize) + " is not " +
            std::to_string(kPhdrSize));
  }
  if (!in.fits(phoff, std::uint64_t{phnum} * kPhdrSize)) {
    in.fail("program headers lie outside the file");
  }
  for (std::uint32_t i = 0; i < phnum; ++i) {
    const std::uint64_t ph = phoff + std::uint64_t{i} * kPhdrSize;
    if (in.u32(ph) != kPtLoad) {
      continue;
    }
    const std::uint32_t offset = in.u32(ph + 4);
    const std::uint32_t filesz = in.u32(ph + 16);
    const std::uint32_t memsz = in.u32(ph + 20);
    if (!in.fits(offset, filesz)) {
      in.fail("segment " + std::to_string(i) + " lies outside the file");
    }
    if (filesz > memsz) {
      in.fail("segment " + std::to_string(i) + " has more file bytes than memory bytes");
    }
    // The file stores the virtual address at 8 and the physical one at 12, while ElfSegment takes
    // paddr first, so the offsets here are not in ascending order.
    ElfSegment seg{
        in.u32(ph + 12), in.u32(ph + 8), memsz, in.u32(ph + 24),
        std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + offset + filesz)};
    image.segments.push_back(std::move(seg));
  }
  if (image.segments.empty()) {
    in.fail("no loadable segment");
  }
  bool vectors = false;
  for (const ElfSegment& s : image.segments) {
    // Only file bytes count, not memsz: one segment must start exactly at 0 and bring at least 8
    // bytes, that is two 32-bit words.
    vectors = vectors || (s.paddr == 0 && s.data.size() >= 8);
  }
  if (!vectors) {
    in.fail("nothing is loaded at address 0x00000000, where the vector table belongs");
  }
  read_symbols(in, image);
  return image;
}

ElfImage load_elf(const std::string& path) {
  auto input = file::read_input_file<std::vector<std::uint8_t>>(path, kMaxImageBytes);
  switch (input.status) {
    case file::InputStatus::kRead:
      break;
    case file::InputStatus::kCannotOpen:
      throw ElfError(path + ": cannot open (" + std::strerror(input.error) + ")");
    case file::InputStatus::kDirectory:
      throw ElfError(path + ": is a directory, not an image file");
    case file::InputStatus::kNotRegular:
      throw ElfError(path +
                     ": is not a regular file (a device, pipe or socket), not an image file");
    case file::InputStatus::kTooLarge:
      throw ElfError(path + ": is " + std::to_string(input.size) +
                     " bytes, larger than any image (" + std::to_string(kMaxImageBytes) +
                     " bytes at most)");
    case file::InputStatus::kCannotRead:
      throw ElfError(path + ": cannot read (" + std::strerror(input.error) + ")");
  }
  return parse_elf(input.bytes, path);
}

void throw_no_room(const ElfImage& image, const ElfSegment& segment) {
  // The path is joined on afterwards and never enters the fixed buffer, so a long path cannot cut
  // the message short.
  char text[96];
  std::snprintf(text, sizeof text, ": segment of %zu bytes at 0x%08x does not fit a memory region",
                segment.data.size(), segment.paddr);
  throw ElfError(image.path + text);
}

}  // namespace sim
