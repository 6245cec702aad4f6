#pragma once
// Register tables: a model declares each of its registers once (offset, name, access, reset
// value, fields, what a firmware read does and until when its value stands still), and its
// dispatch, the names in its reports, the misuse of read-only and unknown offsets, debugger
// access, the skipping's read rules and the register description for debuggers all follow from
// that declaration.
//
// A table is constexpr data in the model's own file. Finding the register at an offset is one
// bounds check and one byte load from an index built at compile time (index_registers), so a
// device access pays no search for it.

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bus/device.hpp"

namespace sim {

// How the firmware may access a register (or a field).
enum class Access : std::uint8_t {
  kReadWrite,
  kReadOnly,         // a write is misuse and changes nothing
  kWriteOnly,        // a read answers 0, with a note
  kWriteOneToClear,  // writing 1 clears a bit, 0 leaves it
  kWriteOneToSet,    // writing 1 sets a bit, 0 leaves it
};

// What a firmware read does besides answering.
enum class ReadEffect : std::uint8_t {
  kNone,
  kPops,    // takes an entry out of a FIFO: a debugger may not read it
  kClears,  // clears bits it answers (a flag): a debugger sees them without clearing
};

// Until when a register's value stands still for the skipping (Device::stable_until).
enum class Stable : std::uint8_t {
  kUntilWritten,  // only writes and the model's scheduled events change it: kNever
  kNo,            // moves with time, or its read has an effect: 0
  kAsk,           // depends on the model's state: the model answers
};

// A bit field: its bits in the register (contiguous), name and meaning.
struct RegisterField {
  const char* name;
  std::uint32_t mask;
  const char* description = "";
  constexpr unsigned lsb() const { return static_cast<unsigned>(std::countr_zero(mask)); }
  constexpr unsigned width() const { return static_cast<unsigned>(std::popcount(mask)); }
};

struct Register {
  std::uint32_t offset;  // in one copy of the block (see RegisterTable::copies)
  // As the chip's manual names it; "%s" stands for the element number of an array.
  const char* name;
  const char* description = "";
  Access access = Access::kReadWrite;
  std::uint32_t reset = 0;
  std::span<const RegisterField> fields = {};
  ReadEffect read = ReadEffect::kNone;
  Stable stable = Stable::kUntilWritten;
  // False for a register of the chip the model does not model: a read answers 0 and a write is
  // ignored, each with a note.
  bool modelled = true;
  std::uint16_t count = 1;   // an array of `count` registers...
  std::uint16_t stride = 4;  // ...`stride` bytes apart
  std::uint8_t width = 32;   // bits
};

// An entry for a register of the chip that the model does not model.
constexpr Register not_modelled(Register r) {
  r.modelled = false;
  return r;
}
// An entry for a register whose read takes an entry out of a FIFO.
constexpr Register pops(Register r) {
  r.read = ReadEffect::kPops;
  r.stable = Stable::kNo;
  return r;
}
// An entry for an array of `count` registers, `stride` bytes apart.
constexpr Register repeated(Register r, std::uint16_t count, std::uint16_t stride = 4) {
  r.count = count;
  r.stride = stride;
  return r;
}

// The registers of one block as the board places it.
struct RegisterTable {
  const char* block;  // the block's name in reports: "no SCB register"
  std::span<const Register> registers;
  // Entry + 1 of the register at each word of one copy, 0 for none (index_registers).
  std::span<const std::uint8_t> index;
  // Offsets (in a copy) below this that no entry holds are registers of the chip the model does not
  // know one by one (read 0, write ignored, a note); every other offset without an entry is no
  // register (misuse).
  std::uint32_t unknown_below = 0;
  // The registers repeat `copies` times, `copy_stride` bytes apart (the ports of GPIO); a copy's
  // registers are named `copy_name` ("%s" its number) + "_" + the register's name.
  std::uint16_t copies = 1;
  std::uint32_t copy_stride = 0;
  const char* copy_name = "";
  // What reports call an offset below unknown_below ("SCB register 0x40060ff0", "rom word
  // 0x10000000"), and whether the firmware may write it (a write to a read-only one is misuse).
  const char* unknown_name = "register";
  Access unknown_access = Access::kReadWrite;

  // The bytes one copy spans.
  constexpr std::uint32_t span() const { return static_cast<std::uint32_t>(index.size() * 4); }
};

// A located register: which entry, which element of its array and which copy of the block.
struct RegisterAt {
  const Register* reg = nullptr;  // nullptr: no entry holds the offset
  std::uint32_t offset = 0;       // the word's offset in the block
  std::uint32_t in_copy = 0;      // and in its copy
  unsigned element = 0;
  unsigned copy = 0;  // copies or more: beyond the block's registers
  // The firmware's access is the model's to answer (and not the shared reports').
  constexpr bool readable() const {
    return reg != nullptr && reg->modelled && reg->access != Access::kWriteOnly;
  }
  constexpr bool writable() const {
    return reg != nullptr && reg->modelled && reg->access != Access::kReadOnly;
  }
};

// The index of a table: entry + 1 at each of the `Words` words of one copy, 0 where none.
// Entries that overlap or lie outside the words do not compile.
template <std::size_t Words>
consteval std::array<std::uint8_t, Words> index_registers(std::span<const Register> registers) {
  std::array<std::uint8_t, Words> index{};
  if (registers.size() > 255) {
    throw "a register table holds at most 255 entries";
  }
  for (std::size_t e = 0; e < registers.size(); ++e) {
    const Register& r = registers[e];
    if (r.offset % 4 != 0 || r.stride % 4 != 0 || r.count == 0) {
      throw "registers lie on word offsets";
    }
    for (std::uint32_t i = 0; i < r.count; ++i) {
      const std::uint32_t word = (r.offset + i * r.stride) / 4;
      if (word >= Words) {
        throw "a register lies outside its block";
      }
      if (index[word] != 0) {
        throw "two registers at one offset";
      }
      index[word] = static_cast<std::uint8_t>(e + 1);
    }
  }
  return index;
}

// The register at `offset` (any byte of it) of the block.
constexpr RegisterAt locate(const RegisterTable& t, std::uint32_t offset) {
  RegisterAt at;
  at.offset = offset & ~3u;
  at.in_copy = at.offset;
  if (t.copies > 1) {
    at.copy = at.offset / t.copy_stride;
    at.in_copy = at.offset % t.copy_stride;
    if (at.copy >= t.copies) {
      return at;
    }
  }
  const std::uint32_t word = at.in_copy / 4;
  if (word >= t.index.size() || t.index[word] == 0) {
    return at;
  }
  at.reg = &t.registers[t.index[word] - 1u];
  if (at.reg->count > 1) {  // no division on a device access to a single register
    at.element = (at.in_copy - at.reg->offset) / at.reg->stride;
  }
  return at;
}

// The entry at `offset` of a table, for constants derived from it; no entry does not compile.
constexpr const Register& register_at(const RegisterTable& t, std::uint32_t offset) {
  const RegisterAt at = locate(t, offset);
  if (at.reg == nullptr) {
    throw "no register at this offset";
  }
  return *at.reg;
}

// The bits of all fields of a register: what the model implements of it.
constexpr std::uint32_t fields_mask(const Register& r) {
  std::uint32_t mask = 0;
  for (const RegisterField& f : r.fields) {
    mask |= f.mask;
  }
  return mask;
}

// "CTRL", "CLK_SELECT2", "GPIO_PRT1_PS".
std::string register_name(const RegisterTable& t, const RegisterAt& at);
// "CTRL.ENABLED": the field of the register at `offset` whose bits include `mask`.
std::string field_name(const RegisterTable& t, std::uint32_t offset, std::uint32_t mask);

// The shared reports of a register block: one wording for every model.
class RegisterReports {
 public:
  // `source`: the model in reports ("scb0"); `base`: where the board placed the block.
  RegisterReports(const RegisterTable& table, const char* source, std::uint32_t base)
      : table_(&table), source_(source), base_(base) {}

  const RegisterTable& table() const { return *table_; }
  const char* source() const { return source_; }
  std::uint32_t base() const { return base_; }

  // "RX_FIFO_STATUS (0x40060308)", or the address alone where no register is.
  std::string describe(const RegisterAt& at) const;
  std::string describe(std::uint32_t offset) const { return describe(locate(*table_, offset)); }

  // A firmware access the model does not answer (!at.readable() / !at.writable()): notes an
  // unmodelled or write-only register, reports misuse of a read-only register or of no
  // register. `value`: the written bits, moved into their lanes.
  void refused_read(Diagnostics& diag, const RegisterAt& at) const;
  void refused_write(Diagnostics& diag, const RegisterAt& at, std::uint32_t value) const;

  // A debugger's read of the word at `offset`: true where the model may answer it without an
  // effect (ReadEffect::kNone, or kClears through the model's own peek); else false with the
  // reason in `why`.
  bool debug_readable(std::uint32_t offset, std::string& why) const;
  // A debugger's write: true where a firmware write would be taken (not a read-only,
  // unmodelled or missing register); else false with the reason.
  bool debug_writable(std::uint32_t offset, std::string& why) const;
  // Device::stable_until of the register at `offset` from its Stable; kAsk answers 0 here (the
  // model answers those itself first).
  Cycles stable_until(std::uint32_t offset) const;

 private:
  // describe(), or "CPUSS register 0x40000004" for an offset below unknown_below.
  std::string named(const RegisterAt& at) const;

  const RegisterTable* table_;
  const char* source_;
  std::uint32_t base_;
};

}  // namespace sim
