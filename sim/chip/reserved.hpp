#pragma once
// An address window of the chip whose contents the board does not model (the supervisory flash
// with its trims, the boot ROM, SCB1): reads answer 0 and are noted, so a firmware that looks
// there is visible without faulting; writes to a read-only window are misuse.
//
// Connects to: nothing. Its register table has no registers: every offset of the window is one
// the model does not know (words of a read-only window, registers of another).

#include <cstdint>
#include <string>

#include "bus/device.hpp"
#include "bus/registers.hpp"
#include "time/kept.hpp"

namespace sim {

class Reserved final : public Device {
 public:
  // `name`: the window in reports ("rom"), a string that outlives the model.
  Reserved(const char* name, std::uint32_t base, bool read_only, Diagnostics* diag);

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  bool debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) override;

 private:
  // Built when asked for, so that a copy of the model reports from its own table.
  RegisterReports reports() const { return RegisterReports(table_, table_.block, base_); }

  RegisterTable table_;
  std::uint32_t base_;
  Kept<Diagnostics*> diag_;
};

}  // namespace sim
