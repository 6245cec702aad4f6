// The image loader: segments at their load addresses, symbols, and a clear error for each kind
// of bad file. Images are written by a small ELF writer so each defect is exact.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bus/bus.hpp"
#include "chip/memory_map.hpp"
#include "elf/elf.hpp"

namespace sim::test {
namespace {

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

// Writes a 32-bit little-endian ARM executable: header, program headers, segment bytes, then a
// symbol table and its strings with their two section headers.
struct ElfWriter {
  struct Segment {
    std::uint32_t type;
    std::uint32_t paddr;
    std::uint32_t vaddr;
    std::vector<std::uint8_t> data;
    std::uint32_t memsz;
  };
  struct Symbol {
    std::string name;
    std::uint32_t value;
    std::uint32_t size;
    std::uint8_t info;  // binding << 4 | type
  };
  std::vector<Segment> segments;
  std::vector<Symbol> symbols;
  std::uint32_t entry = 0x101;

  // Offsets of interest in the written file.
  std::size_t phoff = 52;
  std::size_t shoff = 0;

  std::vector<std::uint8_t> write() {
    std::vector<std::uint8_t> b(52 + 32 * segments.size(), 0);
    const std::uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), b.begin());
    put16(b, 16, 2);   // ET_EXEC
    put16(b, 18, 40);  // EM_ARM
    put32(b, 20, 1);
    put32(b, 24, entry);
    put32(b, 28, static_cast<std::uint32_t>(phoff));
    put16(b, 40, 52);
    put16(b, 42, 32);
    put16(b, 44, static_cast<std::uint32_t>(segments.size()));
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      const std::size_t ph = phoff + 32 * i;
      put32(b, ph, s.type);
      put32(b, ph + 4, static_cast<std::uint32_t>(b.size()));
      put32(b, ph + 8, s.vaddr);
      put32(b, ph + 12, s.paddr);
      put32(b, ph + 16, static_cast<std::uint32_t>(s.data.size()));
      put32(b, ph + 20, s.memsz);
      put32(b, ph + 24, 5);
      b.insert(b.end(), s.data.begin(), s.data.end());
    }
    if (!symbols.empty()) {
      std::vector<std::uint8_t> strings(1, 0);
      std::vector<std::uint8_t> table(16, 0);  // the null symbol
      for (const Symbol& s : symbols) {
        const auto name = static_cast<std::uint32_t>(strings.size());
        strings.insert(strings.end(), s.name.begin(), s.name.end());
        strings.push_back(0);
        const std::size_t at = table.size();
        table.resize(at + 16, 0);
        put32(table, at, name);
        put32(table, at + 4, s.value);
        put32(table, at + 8, s.size);
        table[at + 12] = s.info;
      }
      const auto symoff = static_cast<std::uint32_t>(b.size());
      b.insert(b.end(), table.begin(), table.end());
      const auto stroff = static_cast<std::uint32_t>(b.size());
      b.insert(b.end(), strings.begin(), strings.end());
      shoff = b.size();
      b.resize(shoff + 3 * 40, 0);
      put32(b, shoff + 40 + 4, 2);  // SHT_SYMTAB
      put32(b, shoff + 40 + 16, symoff);
      put32(b, shoff + 40 + 20, static_cast<std::uint32_t>(table.size()));
      put32(b, shoff + 40 + 24, 2);  // its strings
      put32(b, shoff + 80 + 4, 3);   // SHT_STRTAB
      put32(b, shoff + 80 + 16, stroff);
      put32(b, shoff + 80 + 20, static_cast<std::uint32_t>(strings.size()));
      put32(b, 32, static_cast<std::uint32_t>(shoff));
      put16(b, 46, 40);
      put16(b, 48, 3);
    }
    return b;
  }
};

// Flash with the vector table, initial .data stored in flash at 0x200 for RAM at 0x20000000,
// and a .bss segment with no file bytes.
ElfWriter typical_image() {
  ElfWriter w;
  std::vector<std::uint8_t> vectors(16, 0);
  put32(vectors, 0, 0x20001000);
  put32(vectors, 4, 0x101);
  put16(vectors, 8, 0xe7fe);
  w.segments.push_back({1, 0, 0, vectors, 16});
  w.segments.push_back({1, 0x200, 0x20000000, {1, 2, 3, 4}, 4});
  w.segments.push_back({1, 0x20000004, 0x20000004, {}, 64});
  w.symbols = {{"main", 0x109, 8, 0x12},
               {"counter", 0x20000000, 4, 0x11},
               {"helper", 0x121, 4, 0x02},
               {"main", 0x301, 2, 0x02}};
  return w;
}

std::string temp_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ElfError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(CoreElfTest, SegmentsLoadAtTheirPhysicalAddressesAndSymbolsAreFoundByName) {
  const std::string path = temp_file("typical.elf", typical_image().write());
  const ElfImage image = load_elf(path);
  EXPECT_EQ(image.entry, 0x101u);
  ASSERT_EQ(image.segments.size(), 3u);
  EXPECT_EQ(image.segments[1].paddr, 0x200u);
  EXPECT_EQ(image.segments[1].vaddr, 0x20000000u);
  EXPECT_EQ(image.segments[2].memsz, 64u);

  Bus bus;
  bus.add_memory("flash", chip::kFlashBase, chip::kFlashSize, false);
  bus.add_memory("sram", chip::kSramBase, chip::kSramSize, true);
  load_into(bus, image);
  std::uint32_t v = 0;
  ASSERT_TRUE(bus.peek(4, 4, v));
  EXPECT_EQ(v, 0x101u);
  ASSERT_TRUE(bus.peek(0x200, 4, v));
  EXPECT_EQ(v, 0x04030201u) << ".data's initial values sit in flash";
  ASSERT_TRUE(bus.peek(0x20000000, 4, v));
  EXPECT_EQ(v, 0u) << "RAM is the start-up code's to fill";

  const ElfSymbol* main = image.symbol("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->address, 0x108u) << "the global one, without the Thumb bit";
  EXPECT_EQ(main->type, ElfSymbol::Type::kFunc);
  ASSERT_NE(image.symbol("counter"), nullptr);
  EXPECT_EQ(image.symbol("counter")->type, ElfSymbol::Type::kObject);
  EXPECT_EQ(image.symbol("missing"), nullptr);
  ASSERT_NE(image.symbol_at(0x10C), nullptr);
  EXPECT_EQ(image.symbol_at(0x10C)->name, "main");
  EXPECT_EQ(image.symbol_at(0x110), nullptr);
}

TEST(CoreElfTest, BadFilesAreRejectedWithTheFileAndTheReason) {
  struct Case {
    const char* what;
    std::function<std::vector<std::uint8_t>()> bytes;
    std::string message;
  };
  auto patched = [](const std::function<void(std::vector<std::uint8_t>&, ElfWriter&)>& patch) {
    return [patch] {
      ElfWriter w = typical_image();
      std::vector<std::uint8_t> b = w.write();
      patch(b, w);
      return b;
    };
  };
  const std::vector<Case> cases = {
      {"empty", [] { return std::vector<std::uint8_t>{}; }, "not an ELF file"},
      {"text",
       [] {
         return std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'};
       },
       "not an ELF file"},
      {"cut", [] { return std::vector<std::uint8_t>{0x7f, 'E', 'L', 'F', 1, 1}; },
       "ELF header is cut short (6 bytes)"},
      {"64-bit", patched([](auto& b, auto&) { b[4] = 2; }), "not a 32-bit ELF file (class 2)"},
      {"big-endian", patched([](auto& b, auto&) { b[5] = 2; }),
       "not a little-endian ELF file (data encoding 2)"},
      {"x86", patched([](auto& b, auto&) { put16(b, 18, 3); }), "not an ARM image (machine 3)"},
      {"object", patched([](auto& b, auto&) { put16(b, 16, 1); }),
       "not an executable (ELF type 1)"},
      {"headers beyond the end", patched([](auto& b, auto&) { put32(b, 28, 0xFFFFFFF0); }),
       "program headers lie outside the file"},
      {"segment beyond the end", patched([](auto& b, auto&) { put32(b, 52 + 4, 0x10000); }),
       "segment 0 lies outside the file"},
      {"filesz above memsz", patched([](auto& b, auto&) { put32(b, 52 + 20, 1); }),
       "segment 0 has more file bytes than memory bytes"},
      {"no PT_LOAD", patched([](auto& b, auto&) {
         for (int i = 0; i < 3; ++i) {
           put32(b, 52 + 32 * i, 6);
         }
       }),
       "no loadable segment"},
      {"no vector table", patched([](auto& b, auto&) { put32(b, 52 + 12, 0x100); }),
       "nothing is loaded at address 0x00000000, where the vector table belongs"},
      {"symbols beyond the end",
       patched([](auto& b, auto& w) { put32(b, w.shoff + 40 + 16, 0x7FFFFFFF); }),
       "symbol table (section 1) lies outside the file"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    const std::string path = temp_file("bad.elf", t.bytes());
    EXPECT_EQ(error_of([&] { load_elf(path); }), path + ": " + t.message);
  }
  EXPECT_EQ(error_of([] { load_elf("/nonexistent/trivane.elf"); }),
            "/nonexistent/trivane.elf: cannot open (No such file or directory)");
}

// A device or a pipe would be read without end, a huge file whole into memory: each is refused
// with its name before it is read.
TEST(CoreElfTest, AFileThatIsNoRegularFileOrLargerThanAnyImageIsRefusedUnread) {
  const std::string fifo = ::testing::TempDir() + "image.fifo";
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = ::testing::TempDir() + "huge.elf";
  { std::ofstream out(huge, std::ios::binary | std::ios::trunc); }
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(kMaxImageBytes + 1)), 0);  // sparse
  const std::string irregular =
      ": is not a regular file (a device, pipe or socket), not an image file";
  EXPECT_EQ(error_of([] { load_elf("/dev/zero"); }), "/dev/zero" + irregular);
  EXPECT_EQ(error_of([&] { load_elf(fifo); }), fifo + irregular);
  EXPECT_EQ(error_of([&] { load_elf(huge); }),
            huge + ": is 16777217 bytes, larger than any image (16777216 bytes at most)");
  std::remove(fifo.c_str());
  std::remove(huge.c_str());
}

TEST(CoreElfTest, ASegmentOutsideTheMemoriesIsRejectedWhenLoading) {
  Bus bus;
  bus.add_memory("flash", chip::kFlashBase, chip::kFlashSize, false);
  bus.add_memory("sram", chip::kSramBase, chip::kSramSize, true);
  ElfWriter w = typical_image();
  w.segments[1].paddr = 0x7FFE;  // runs past the end of flash
  const ElfImage image = parse_elf(w.write(), "over.elf");
  EXPECT_EQ(error_of([&] { load_into(bus, image); }),
            "over.elf: segment of 4 bytes at 0x00007ffe does not fit a memory region");
}

}  // namespace
}  // namespace sim::test
