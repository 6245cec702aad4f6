#pragma once
// Told when a device changes the level of a line it drives, so the chip side can resample it.

namespace sim {

class OutputListener {
 public:
  virtual void outputs_changed() = 0;

 protected:
  ~OutputListener() = default;
};

}  // namespace sim
