#pragma once
// The real firmware image on the virtual board, booted once per test process: each case starts
// from a copy of a snapshot (power-on, or just after the start-up drawing), so cases are
// independent and the 3 s start-up screen runs only once.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "scenario/runner.hpp"

namespace trivane::system {

inline constexpr sim::Cycles kUs = sim::kCpuHz / 1'000'000;
inline constexpr sim::Cycles kMs = sim::kCpuHz / 1'000;

using Screen = std::array<std::string, 4>;

inline constexpr const char* kTitle = "Trivane Dial Monitor";
inline constexpr const char* kBlank = "                    ";
// The row the firmware draws for an encoder: "enc:%i v:%5u c:%-4i" while it fits 20 columns.
std::string encoder_row(int enc, unsigned count);
// The screen right after start-up.
Screen started_screen();

// What the boot saw on its way to the running state.
struct BootRecord {
  std::string problem;          // empty when the boot went as expected
  sim::Cycles shown_at = 0;     // the start-up screen stood complete
  sim::Cycles cleared_at = 0;   // it was cleared
  sim::Cycles drawn_at = 0;     // the three encoder rows stood complete
  std::vector<Screen> screens;  // every distinct screen from power-on until drawn_at
};

// Snapshots of the image, made on first use. A missing or unloadable image, or a boot that
// faults, throws std::runtime_error naming the path, which fails the calling test.
class Image {
 public:
  static const std::string& path();
  static const sim::Board& power_on();  // t = 0
  static const sim::Board& started();   // the encoder rows just drawn after the start-up screen
  static const BootRecord& boot_record();
};

// Runs script lines on `board` through the scenario runner, as trivane-sim does; what the
// script prints goes to `printed` when given.
scenario::Outcome run_script(sim::Board& board, const std::string& source,
                             std::string* printed = nullptr);
// Passes when the run passed; otherwise shows the runner's report.
::testing::AssertionResult passed(const scenario::Outcome& outcome);
// Passes when the models reported no misuse on `board`; otherwise lists the reports.
::testing::AssertionResult no_misuse(const sim::Board& board);

// ENCODER_t in the image's RAM: encoderMode, direction, sLast, a pad byte, counterValue,
// lastCounterValue, 8 bytes an entry (the layout the firmware's compiler gives the struct).
inline constexpr std::uint32_t kEncoderSize = 8;
inline constexpr std::uint32_t kModeOffset = 0;
inline constexpr std::uint32_t kCounterOffset = 4;
std::uint32_t encoders_address(const sim::Board& board);
void set_count(sim::Board& board, int enc, std::uint16_t count);
std::uint16_t count_of(const sim::Board& board, int enc);

}  // namespace trivane::system
