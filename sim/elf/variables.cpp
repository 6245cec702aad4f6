/*
 * Resolves an expression such as encoders[1].counterValue to the address, size, signedness and
 * type name of a single value in an image. locate_variable has parse split the text into a symbol
 * and a path, then takes the base address from the image's symbol table. If the file has debug
 * info, from_debug follows the path through the DWARF types and adds up offsets; otherwise only a
 * whole variable of 1, 2 or 4 bytes can be named. Failures to resolve are reported as
 * std::invalid_argument with a message meant for the person who typed the expression.
 */
#include "elf/variables.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <stdexcept>
#include <vector>

namespace sim {
namespace {

// One step of an expression after its symbol: an index or a field.
struct Accessor {
  // Selects which of the other two members counts: number when true, field when false.
  bool index;
  std::uint32_t number;  // index
  std::string field;
};

struct Parsed {
  std::string symbol;
  std::vector<Accessor> path;
};

// The cast is needed because the character functions are undefined for negative values, which a
// plain char can hold.
bool identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Checks the syntax only; whether the names and indexes exist is decided later. The text
// encoders[1].counterValue gives the symbol encoders and two accessors, index 1 and field
// counterValue.
Parsed parse(std::string_view text) {
  const std::string shown = "'" + std::string(text) + "'";
  std::size_t i = 0;
  // Shares i with the loop below: it starts at the current character and leaves i just past the
  // name, so the caller must already have skipped the dot.
  const auto identifier = [&] {
    const std::size_t start = i;
    if (i >= text.size() || !identifier_start(text[i])) {
      throw std::invalid_argument("bad variable " + shown +
                                  ": expected a name such as encoders[1].counterValue");
    }
    while (i < text.size() && identifier_char(text[i])) {
      ++i;
    }
    return std::string(text.substr(start, i - start));
  };
  Parsed p;
  p.symbol = identifier();
  while (i < text.size()) {
    if (text[i] == '.') {
      ++i;
      p.path.push_back({false, 0, identifier()});
    } else if (text[i] == '[') {
      ++i;
      std::uint64_t n = 0;
      const std::size_t start = i;
      // The limit keeps n well inside 32 bits. For [999999999] the loop stops after eight digits,
      // as 99999999 exceeds the limit, and the ninth digit then fails the test for the closing
      // bracket.
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && n < 1u << 24) {
        n = n * 10 + static_cast<unsigned>(text[i] - '0');
        ++i;
      }
      if (i == start || i >= text.size() || text[i] != ']') {
        throw std::invalid_argument("bad index in " + shown + ": expected [N] with N 0 or more");
      }
      ++i;
      p.path.push_back({true, static_cast<std::uint32_t>(n), ""});
    } else {
      throw std::invalid_argument("bad variable " + shown + ": unexpected '" +
                                  std::string(1, text[i]) + "'");
    }
  }
  return p;
}

// The debug info of an image file, closed again on the way out.
class Debug {
 public:
  // Does not throw when the file cannot be opened or has no debug info; dw_ stays null, and
  // present() must be asked before variable_type is called.
  explicit Debug(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      dw_ = dwarf_begin(fd_, DWARF_C_READ);
    }
  }
  ~Debug() {
    // The libdw handle goes first because it works on the descriptor that is closed after it.
    if (dw_ != nullptr) {
      dwarf_end(dw_);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  // A copy would end the same handle and close the same descriptor twice.
  Debug(const Debug&) = delete;
  Debug& operator=(const Debug&) = delete;

  bool present() const { return dw_ != nullptr; }

  // The type of the global variable `name`: the one of its definition, which completes the type
  // of an `extern` declaration (an array's bound).
  std::optional<Dwarf_Die> variable_type(const std::string& name) {
    std::optional<Dwarf_Die> found;
    Dwarf_Off offset = 0;
    Dwarf_Off next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dw_, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
      Dwarf_Die cu;
      Dwarf_Die die;
      if (dwarf_offdie(dw_, offset + header, &cu) != nullptr && dwarf_child(&cu, &die) == 0) {
        do {
          // Here continue jumps to the loop condition, which moves on to the next sibling, so a
          // skipped entry cannot stall the loop. Only direct children of the compile unit are
          // visited.
          if (dwarf_tag(&die) != DW_TAG_variable || dwarf_hasattr(&die, DW_AT_declaration)) {
            continue;
          }
          const char* n = dwarf_diename(&die);
          Dwarf_Attribute attr;
          Dwarf_Die type;
          if (n != nullptr && name == n &&
              dwarf_attr_integrate(&die, DW_AT_type, &attr) != nullptr &&
              dwarf_formref_die(&attr, &type) != nullptr) {
            // The returned entry still refers to data owned by dw_, so it must not be used after
            // this Debug is destroyed.
            return type;
          }
        } while (dwarf_siblingof(&die, &die) == 0);
      }
      offset = next;
    }
    return found;
  }

 private:
  int fd_;
  Dwarf* dw_ = nullptr;
};

// Empty when the entry has no type attribute, so callers must test the result before using it.
std::optional<Dwarf_Die> type_of(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  Dwarf_Die type;
  if (dwarf_attr_integrate(die, DW_AT_type, &attr) == nullptr ||
      dwarf_formref_die(&attr, &type) == nullptr) {
    return std::nullopt;
  }
  return type;
}

std::string name_of(Dwarf_Die* type) {
  const char* n = dwarf_diename(type);
  return n != nullptr ? n : "";
}

// Typedefs and qualifiers stripped.
Dwarf_Die peel(Dwarf_Die type) {
  Dwarf_Die out;
  // If libdw cannot peel the type, it is returned as it came, so the caller still has a valid
  // entry to inspect.
  if (dwarf_peel_type(&type, &out) != 0) {
    return type;
  }
  return out;
}

// The fallback covers both a missing attribute and one that is not stored as an unsigned constant.
std::uint64_t udata(Dwarf_Die* die, unsigned attribute, std::uint64_t fallback) {
  Dwarf_Attribute attr;
  Dwarf_Word value = 0;
  if (dwarf_attr_integrate(die, attribute, &attr) == nullptr || dwarf_formudata(&attr, &value)) {
    return fallback;
  }
  return value;
}

std::string field_names(Dwarf_Die* structure) {
  std::string out;
  Dwarf_Die member;
  if (dwarf_child(structure, &member) == 0) {
    do {
      if (dwarf_tag(&member) == DW_TAG_member && dwarf_diename(&member) != nullptr) {
        out += std::string(out.empty() ? "" : ", ") + dwarf_diename(&member);
      }
    } while (dwarf_siblingof(&member, &member) == 0);
  }
  return out;
}

// Walks the path one accessor at a time, keeping four things in step: the type reached, its name
// as written, the byte offset from the symbol, and the text reached for messages. With elements of
// 8 bytes and a field at offset 4, [1].field gives 8 + 4 = 12, which is added to the symbol's
// address at the end.
ElfVariable from_debug(Debug& debug, const ElfSymbol& symbol, const Parsed& p,
                       const std::string& shown) {
  std::optional<Dwarf_Die> declared = debug.variable_type(p.symbol);
  if (!declared) {
    throw std::invalid_argument("the debug info has no global variable '" + p.symbol + "'");
  }
  Dwarf_Die named = *declared;  // as written, for the type's name
  Dwarf_Die type = peel(named);
  std::uint32_t offset = 0;
  std::string reached = p.symbol;
  for (const Accessor& a : p.path) {
    const int tag = dwarf_tag(&type);
    if (a.index) {
      if (tag != DW_TAG_array_type) {
        std::string why = reached;
        why += " is no array, so " + shown + " has no index";
        throw std::invalid_argument(why);
      }
      std::optional<Dwarf_Die> element = type_of(&type);
      Dwarf_Word element_size = 0;
      // A size of zero has to be refused here because the next step divides by it.
      if (!element || dwarf_aggregate_size(&*element, &element_size) != 0 || element_size == 0) {
        throw std::invalid_argument("the debug info gives no element size for " + reached);
      }
      Dwarf_Die range;
      std::uint64_t count = symbol.size / element_size;  // an array without a bound
      int dimensions = 0;
      if (dwarf_child(&type, &range) == 0) {
        do {
          if (dwarf_tag(&range) == DW_TAG_subrange_type) {
            ++dimensions;
            if (dwarf_hasattr(&range, DW_AT_count)) {
              count = udata(&range, DW_AT_count, count);
            } else if (dwarf_hasattr(&range, DW_AT_upper_bound)) {
              // The upper bound is the last valid index, so a bound of 3 means 4 elements. If the
              // bound cannot be read as a constant, the fallback count - 1 plus 1 gives the
              // earlier count back.
              count = udata(&range, DW_AT_upper_bound, count - 1) + 1;
            }
          }
        } while (dwarf_siblingof(&range, &range) == 0);
      }
      if (dimensions > 1) {
        throw std::invalid_argument(reached + " has several dimensions, which are not supported");
      }
      // Tested before the offset is computed, so the address stays within the array's declared
      // elements.
      if (a.number >= count) {
        throw std::invalid_argument("index " + std::to_string(a.number) + " is outside " + reached +
                                    ", which has " + std::to_string(count) + " elements");
      }
      offset += static_cast<std::uint32_t>(a.number * element_size);
      reached += "[" + std::to_string(a.number) + "]";
      // Both must move together: named keeps a typedef's name for the result, while type is the
      // peeled form whose tag the next accessor tests.
      named = *element;
      type = peel(named);
    } else {
      if (tag != DW_TAG_structure_type && tag != DW_TAG_class_type && tag != DW_TAG_union_type) {
        throw std::invalid_argument(reached + " is no struct, so it has no field '" + a.field +
                                    "'");
      }
      Dwarf_Die member;
      bool found = false;
      if (dwarf_child(&type, &member) == 0) {
        do {
          const char* n = dwarf_diename(&member);
          if (dwarf_tag(&member) == DW_TAG_member && n != nullptr && a.field == n) {
            found = true;
            break;
          }
        } while (dwarf_siblingof(&member, &member) == 0);
      }
      if (!found) {
        throw std::invalid_argument(reached + " has no field '" + a.field +
                                    "' (fields: " + field_names(&type) + ")");
      }
      std::optional<Dwarf_Die> member_type = type_of(&member);
      if (!member_type) {
        throw std::invalid_argument("the debug info gives no type for " + reached + "." + a.field);
      }
      // Union members usually carry no location because they all start at the beginning, and the
      // fallback 0 gives just that.
      offset += static_cast<std::uint32_t>(udata(&member, DW_AT_data_member_location, 0));
      reached += "." + a.field;
      named = *member_type;
      type = peel(named);
    }
  }
  // The path must end at a single value, so a remaining array or struct is answered with a hint on
  // how to go on.
  const int tag = dwarf_tag(&type);
  if (tag == DW_TAG_array_type) {
    throw std::invalid_argument(reached + " is an array: give an index, e.g. " + reached + "[0]");
  }
  if (tag == DW_TAG_structure_type || tag == DW_TAG_class_type || tag == DW_TAG_union_type) {
    throw std::invalid_argument(reached + " is a struct: name a field (" + field_names(&type) +
                                ")");
  }
  ElfVariable v;
  v.address = symbol.address + offset;
  Dwarf_Word size = 0;
  // Pointers are 4 bytes in the 32-bit images that parse_elf accepts, so no size is looked up.
  if (tag == DW_TAG_pointer_type) {
    size = 4;
  } else if (dwarf_aggregate_size(&type, &size) != 0) {
    throw std::invalid_argument("the debug info gives no size for " + reached);
  }
  if (size != 1 && size != 2 && size != 4) {
    throw std::invalid_argument(reached + " has " + std::to_string(size) +
                                " bytes; only values of 1, 2 or 4 bytes can be read or set");
  }
  v.size = static_cast<unsigned>(size);
  // Signedness is set only for base types and for enumerations that name an underlying type; in
  // other cases is_signed keeps its default. A missing encoding counts as unsigned.
  if (tag == DW_TAG_base_type) {
    const std::uint64_t encoding = udata(&type, DW_AT_encoding, DW_ATE_unsigned);
    v.is_signed = encoding == DW_ATE_signed || encoding == DW_ATE_signed_char;
  } else if (tag == DW_TAG_enumeration_type) {
    if (std::optional<Dwarf_Die> underlying = type_of(&type)) {
      Dwarf_Die base = peel(*underlying);
      const std::uint64_t encoding = udata(&base, DW_AT_encoding, DW_ATE_unsigned);
      v.is_signed = encoding == DW_ATE_signed || encoding == DW_ATE_signed_char;
    }
  }
  // The name as written comes first, so a typedef is shown by its own name. If that is empty, a
  // pointer is called "pointer" and other types use the peeled name.
  v.type = name_of(&named);
  if (v.type.empty()) {
    v.type = tag == DW_TAG_pointer_type ? "pointer" : name_of(&type);
  }
  return v;
}

}  // namespace

// The debug info is read again from image.path, so that path must still name the file the image
// came from. If it cannot be opened, the variable is handled as if the image had no debug info.
ElfVariable locate_variable(const ElfImage& image, std::string_view expression) {
  const Parsed p = parse(expression);
  const std::string shown = "'" + std::string(expression) + "'";
  const ElfSymbol* symbol = image.symbol(p.symbol);
  // The plain name is tried first; encoders has 8 characters, so the second attempt looks for
  // _ZL8encoders.
  if (symbol == nullptr) {
    // A C++ variable of internal linkage (`static` at file scope) has a mangled symbol.
    symbol = image.symbol("_ZL" + std::to_string(p.symbol.size()) + p.symbol);
  }
  // A function or untyped symbol of that name is refused as well, since only data objects can be
  // variables.
  if (symbol == nullptr || symbol->type != ElfSymbol::Type::kObject) {
    throw std::invalid_argument("the image has no variable '" + p.symbol + "'");
  }
  Debug debug(image.path);
  if (debug.present()) {
    return from_debug(debug, *symbol, p, shown);
  }
  if (!p.path.empty()) {
    throw std::invalid_argument("the image has no debug info, so " + shown +
                                " cannot be resolved; name a whole variable");
  }
  if (symbol->size != 1 && symbol->size != 2 && symbol->size != 4) {
    throw std::invalid_argument("'" + p.symbol + "' has " + std::to_string(symbol->size) +
                                " bytes and the image no debug info to split it");
  }
  // Only address and size are known from the symbol table, so the type name and signedness keep
  // their defaults.
  ElfVariable v;
  v.address = symbol->address;
  v.size = symbol->size;
  return v;
}

}  // namespace sim
