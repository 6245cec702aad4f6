#pragma once
// An address window of the chip whose contents the board does not model (the supervisory flash
// with its trims, the boot ROM, SCB1): reads answer 0 and are noted, so a firmware that looks
// there is visible without faulting; writes to a read-only window are misuse.
//
// Connects to: nothing.

#include <cstdint>
#include <string>

#include "bus/device.hpp"
#include "time/kept.hpp"

namespace sim {

class Reserved final : public Device {
 public:
  Reserved(std::string name, std::uint32_t base, bool read_only, Diagnostics* diag);

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  bool debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) override;

 private:
  std::string name_;
  std::uint32_t base_;
  bool read_only_;
  Kept<Diagnostics*> diag_;
};

}  // namespace sim
