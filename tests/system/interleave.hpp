#pragma once
// Every interleaving of an interrupt with a window of the firmware: from a snapshot, the
// interrupt is made to arrive at one instruction boundary of the window per run, and each run's
// outcome is checked. Windows are found in the image by its symbols and disassembly.
//
// The receive interrupt comes from a character on the line, sent by the serial peer and received
// by the UART model: the character's start is timed so that its stop bit's sample (which puts it
// in the FIFO) falls in the instruction before the boundary. The UART samples on edges of its
// divided clock (every 17 cycles), so to reach every boundary the divider is restarted, as a
// debugger can, at an instant that puts a clock edge where it is needed. The SysTick interrupt
// comes from the SysTick model: its counter is set, as a debugger can, so that it reaches zero at
// the boundary; after the interrupt it counts whole periods again.

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.hpp"

namespace trivane::system {

struct WindowResult {
  std::string name;
  int instructions = 0;  // distinct instructions of the window in the disassembly
  int boundaries = 0;    // instruction boundaries of the window as it runs
  int in_shard = 0;      // boundaries this process runs (all but with TRIVANE_WINDOW_SHARD)
  int tried = 0;         // runs whose interrupt arrived exactly at its boundary
  int passed = 0;        // runs whose outcome held everything that must hold
  std::vector<std::string> failures;  // the first few, with their boundary
  std::uint32_t deepest_stack = 0;    // deepest stack use over all runs (bytes)
};

enum class Window {
  kLineStep,
  kMaskChange,
  kTimerStatusNotDue,
  kTimerStatusDue,
  kTimerValue,
  kEncoderUpdate,
};
inline constexpr Window kWindows[] = {Window::kLineStep,          Window::kMaskChange,
                                      Window::kTimerStatusNotDue, Window::kTimerStatusDue,
                                      Window::kTimerValue,        Window::kEncoderUpdate};

// A window's runs, made once per process on first use. Throws std::runtime_error when the
// window cannot be found in the image or its reference run.
const WindowResult& interleaving(Window w);

}  // namespace trivane::system
