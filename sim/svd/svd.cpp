#include "svd/svd.hpp"

#include <cstdio>
#include <string_view>

#include "board/board.hpp"
#include "text/xml.hpp"

namespace sim::svd {
namespace {

using text::xml_escape;

std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// SVD's access of a register, and the write semantics it adds for the one-to-clear and
// one-to-set kinds (read-write registers whose written ones clear or set bits).
const char* access_of(Access a) {
  return a == Access::kReadOnly    ? "read-only"
         : a == Access::kWriteOnly ? "write-only"
                                   : "read-write";
}
const char* modified_write_of(Access a) {
  return a == Access::kWriteOneToClear ? "oneToClear"
         : a == Access::kWriteOneToSet ? "oneToSet"
                                       : nullptr;
}
// A read that takes an entry out of a FIFO modifies the register; one that clears flags clears.
const char* read_action_of(ReadEffect e) {
  return e == ReadEffect::kPops ? "modify" : e == ReadEffect::kClears ? "clear" : nullptr;
}

std::uint32_t width_mask(unsigned width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }

void write_register(std::ostream& out, const RegisterTable& table, const Register& r,
                    const RegisterAt& at) {
  const std::string description = r.description;
  const std::string indent = "        ";
  out << indent << "<register>\n";
  out << indent << "  <name>" << xml_escape(register_name(table, at)) << "</name>\n";
  if (!description.empty()) {
    out << indent << "  <description>" << xml_escape(description) << "</description>\n";
  }
  out << indent << "  <addressOffset>" << hex32(at.offset) << "</addressOffset>\n";
  out << indent << "  <size>" << static_cast<unsigned>(r.width) << "</size>\n";
  out << indent << "  <access>" << access_of(r.access) << "</access>\n";
  out << indent << "  <resetValue>" << hex32(r.reset) << "</resetValue>\n";
  out << indent << "  <resetMask>" << hex32(width_mask(r.width)) << "</resetMask>\n";
  if (const char* w = modified_write_of(r.access)) {
    out << indent << "  <modifiedWriteValues>" << w << "</modifiedWriteValues>\n";
  }
  if (const char* a = read_action_of(r.read)) {
    out << indent << "  <readAction>" << a << "</readAction>\n";
  }
  if (!r.fields.empty()) {
    out << indent << "  <fields>\n";
    for (const RegisterField& f : r.fields) {
      out << indent << "    <field>\n";
      out << indent << "      <name>" << xml_escape(f.name) << "</name>\n";
      if (*f.description != '\0') {
        out << indent << "      <description>" << xml_escape(f.description) << "</description>\n";
      }
      out << indent << "      <bitOffset>" << f.lsb() << "</bitOffset>\n";
      out << indent << "      <bitWidth>" << f.width() << "</bitWidth>\n";
      out << indent << "    </field>\n";
    }
    out << indent << "  </fields>\n";
  }
  out << indent << "</register>\n";
}

// Every register the model models: each copy of the block, each entry, each element of its
// array. The chip's registers a table names without modelling them (they read 0 and take no
// write) are left out: the description is of the board, and a debugger's read of them is refused.
template <typename Visit>
void each_register(const RegisterTable& table, Visit visit) {
  for (unsigned copy = 0; copy < table.copies; ++copy) {
    for (const Register& r : table.registers) {
      if (!r.modelled) {
        continue;
      }
      for (unsigned element = 0; element < r.count; ++element) {
        const std::uint32_t in_copy = r.offset + element * r.stride;
        const RegisterAt at{&r, copy * table.copy_stride + in_copy, in_copy, element, copy};
        visit(r, at);
      }
    }
  }
}

}  // namespace

void write_svd(std::ostream& out, const std::string& version) {
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<!-- The PSoC 4200 as the trivane virtual board models it, made from the models'\n"
         "     register tables by trivane-svd at build time. -->\n"
         "<device schemaVersion=\"1.3\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
         "  <vendor>trivane</vendor>\n"
         "  <name>CY8C4245AXI_483</name>\n"
      << "  <version>" << xml_escape(version) << "</version>\n"
      << "  <description>PSoC 4200 (CY8C4245AXI-483) as the trivane virtual board models it: "
         "the blocks and registers of its models</description>\n"
         "  <cpu>\n"
         "    <name>CM0</name>\n"
         "    <revision>r0p0</revision>\n"
         "    <endian>little</endian>\n"
         "    <mpuPresent>false</mpuPresent>\n"
         "    <fpuPresent>false</fpuPresent>\n"
         "    <nvicPrioBits>2</nvicPrioBits>\n"
         "    <vendorSystickConfig>false</vendorSystickConfig>\n"
         "  </cpu>\n"
         "  <addressUnitBits>8</addressUnitBits>\n"
         "  <width>32</width>\n"
         "  <size>32</size>\n"
         "  <access>read-write</access>\n"
         "  <resetValue>0x00000000</resetValue>\n"
         "  <resetMask>0xFFFFFFFF</resetMask>\n"
         "  <peripherals>\n";
  for (const Board::RegisterBlock& block : Board::register_blocks()) {
    out << "    <peripheral>\n"
        << "      <name>" << xml_escape(block.name) << "</name>\n"
        << "      <description>" << xml_escape(block.description) << "</description>\n"
        << "      <baseAddress>" << hex32(block.base) << "</baseAddress>\n"
        << "      <addressBlock>\n"
        << "        <offset>0x0</offset>\n"
        << "        <size>" << hex32(block.size) << "</size>\n"
        << "        <usage>registers</usage>\n"
        << "      </addressBlock>\n"
        << "      <registers>\n";
    each_register(*block.registers, [&](const Register& r, const RegisterAt& at) {
      write_register(out, *block.registers, r, at);
    });
    out << "      </registers>\n"
        << "    </peripheral>\n";
  }
  out << "  </peripherals>\n"
         "</device>\n";
}

void write_register_list(std::ostream& out) {
  for (const Board::RegisterBlock& block : Board::register_blocks()) {
    const RegisterTable& table = *block.registers;
    const std::uint32_t words = table.copies * std::max(table.copy_stride, table.span()) / 4;
    for (std::uint32_t word = 0; word < words && word * 4 < block.size; ++word) {
      const RegisterAt at = locate(table, word * 4);
      if (at.reg == nullptr || !at.reg->modelled) {
        continue;
      }
      const char* action = read_action_of(at.reg->read);
      out << hex32(block.base + at.offset) << " " << block.name << " " << register_name(table, at)
          << " " << access_of(at.reg->access) << " " << (action ? action : "-") << "\n";
    }
  }
}

}  // namespace sim::svd
