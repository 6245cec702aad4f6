#include "firmware_test.hpp"

#include <algorithm>

namespace firmware_test {

namespace {

std::array<ENCODER_t, kEncoderCount> snapshot() {
  std::array<ENCODER_t, kEncoderCount> table{};
  std::copy(encoders, encoders + kEncoderCount, table.begin());
  return table;
}

// Taken during static initialisation, before any test touches the table.
const std::array<ENCODER_t, kEncoderCount> initial_encoders = snapshot();

}  // namespace

const std::array<ENCODER_t, kEncoderCount> &build_time_encoders() { return initial_encoders; }

void reset_modules() {
  fake::reset_all();
  for (uint32 slot = 0; slot < Tempix_NUM_TIMERS; slot++) {
    Tempix_TimerSCount[slot] = 0u;
    Tempix_TimerPeriod[slot] = 0u;
    Tempix_TimerStatus[slot] = 0u;
  }
  Tempix_SysTickCount = 0u;
  Tempix_initVar = 0u;

  // No timer, no valid index: this pass only runs the line step.
  encScanTimer = 0u;
  encoderIdx = 3u;
  main_loop_pass();

  fake::reset_all();
  std::copy(initial_encoders.begin(), initial_encoders.end(), encoders);
  encoderIdx = 0u;
  for (auto &c : uartString) {
    c = 0;
  }
  uartStrCount = 0u;
  inchar = 0u;
}

std::string line_buffer(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; i++) {
    text.push_back(uartString[i]);
  }
  return text;
}

}  // namespace firmware_test
