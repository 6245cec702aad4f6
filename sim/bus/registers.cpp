#include "bus/registers.hpp"

namespace sim {

namespace {

// `pattern` with its "%s" replaced by `number` (a name without one stays as it is).
std::string numbered(std::string_view pattern, unsigned number) {
  std::string text(pattern);
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) {
    text.replace(at, 2, std::to_string(number));
  }
  return text;
}

}  // namespace

std::string register_name(const RegisterTable& t, const RegisterAt& at) {
  if (at.reg == nullptr) {
    return "";
  }
  std::string name = numbered(at.reg->name, at.element);
  if (t.copies > 1) {
    name = numbered(t.copy_name, at.copy) + "_" + name;
  }
  return name;
}

std::string field_name(const RegisterTable& t, std::uint32_t offset, std::uint32_t mask) {
  const RegisterAt at = locate(t, offset);
  std::string name = register_name(t, at);
  if (at.reg != nullptr) {
    for (const RegisterField& f : at.reg->fields) {
      if ((f.mask & mask) != 0) {
        return name + "." + f.name;
      }
    }
  }
  return name;
}

std::string RegisterReports::describe(const RegisterAt& at) const {
  const std::string address = hex(base_ + at.offset);
  if (at.reg == nullptr) {
    return address;
  }
  return register_name(*table_, at) + " (" + address + ")";
}

namespace {

enum class Refusal { kNone, kNotModelled, kNoRegister, kReadOnly, kWriteOnly };

// Why the model does not answer a firmware access at `at`.
Refusal refusal(const RegisterTable& t, const RegisterAt& at, bool write) {
  if (at.reg == nullptr) {
    if (at.copy >= t.copies || at.in_copy >= t.unknown_below) {
      return Refusal::kNoRegister;
    }
    return write && t.unknown_access == Access::kReadOnly ? Refusal::kReadOnly
                                                          : Refusal::kNotModelled;
  }
  if (!at.reg->modelled) {
    return Refusal::kNotModelled;
  }
  if (write && at.reg->access == Access::kReadOnly) {
    return Refusal::kReadOnly;
  }
  if (!write && at.reg->access == Access::kWriteOnly) {
    return Refusal::kWriteOnly;
  }
  return Refusal::kNone;
}

}  // namespace

std::string RegisterReports::named(const RegisterAt& at) const {
  return at.reg == nullptr ? std::string(table_->block) + " " + table_->unknown_name + " " +
                                 hex(base_ + at.offset)
                           : describe(at);
}

// One wording for every block:
//   read of STATUS (0x40060004), which is not modelled, answers 0                (note)
//   read of CPUSS register 0x40000004, which is not modelled, answers 0          (note)
//   read of TX_FIFO_WR (0x40060240), which is write-only, answers 0              (note)
//   read of 0x40060ff0, which is no SCB register                                 (misuse)
//   write of 0x00000001 to STATUS (0x40060004), which is not modelled, ignored   (note)
//   write of 0x00000000 to RX_FIFO_STATUS (0x40060308), which is read-only       (misuse)
//   write of 0x00000001 to 0x40060ff0, which is no SCB register                  (misuse)
void RegisterReports::refused_read(Diagnostics& diag, const RegisterAt& at) const {
  switch (refusal(*table_, at, false)) {
    case Refusal::kNone:
    case Refusal::kReadOnly:
      return;
    case Refusal::kNotModelled:
      diag.note(source_, "read of " + named(at) + ", which is not modelled, answers 0");
      return;
    case Refusal::kWriteOnly:
      diag.note(source_, "read of " + describe(at) + ", which is write-only, answers 0");
      return;
    case Refusal::kNoRegister:
      diag.misuse(source_, "read of " + hex(base_ + at.offset) + ", which is no " + table_->block +
                               " register");
      return;
  }
}

void RegisterReports::refused_write(Diagnostics& diag, const RegisterAt& at,
                                    std::uint32_t value) const {
  const std::string head = "write of " + hex(value) + " to ";
  switch (refusal(*table_, at, true)) {
    case Refusal::kNone:
    case Refusal::kWriteOnly:
      return;
    case Refusal::kNotModelled:
      diag.note(source_, head + named(at) + ", which is not modelled, ignored");
      return;
    case Refusal::kReadOnly:
      diag.misuse(source_, head + named(at) + ", which is read-only");
      return;
    case Refusal::kNoRegister:
      diag.misuse(source_,
                  head + hex(base_ + at.offset) + ", which is no " + table_->block + " register");
      return;
  }
}

bool RegisterReports::debug_readable(std::uint32_t offset, std::string& why) const {
  const RegisterAt at = locate(*table_, offset);
  switch (refusal(*table_, at, false)) {
    case Refusal::kNoRegister:
      why = "no " + std::string(table_->block) + " register at " + hex(base_ + at.offset);
      return false;
    case Refusal::kNotModelled:
      why = named(at) + " is not modelled";
      return false;
    default:
      break;
  }
  if (at.reg->access == Access::kWriteOnly) {
    why = describe(at) + " is write-only";
    return false;
  }
  if (at.reg->read == ReadEffect::kPops) {
    why = "reading " + describe(at) + " would change the chip (" + at.reg->description + ")";
    return false;
  }
  return true;
}

bool RegisterReports::debug_writable(std::uint32_t offset, std::string& why) const {
  const RegisterAt at = locate(*table_, offset);
  switch (refusal(*table_, at, true)) {
    case Refusal::kNoRegister:
    case Refusal::kNotModelled:
      return debug_readable(offset, why);
    default:
      break;
  }
  if (at.reg == nullptr || at.reg->access == Access::kReadOnly) {
    why = named(at) + " is read-only";
    return false;
  }
  return true;
}

Cycles RegisterReports::stable_until(std::uint32_t offset) const {
  const RegisterAt at = locate(*table_, offset);
  if (!at.readable() || at.reg->read != ReadEffect::kNone) {
    return 0;
  }
  return at.reg->stable == Stable::kUntilWritten ? kNever : 0;
}

}  // namespace sim
