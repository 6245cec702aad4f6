#pragma once
// What the scenario runner drives: the members of sim::Board it needs, behind an interface so the
// runner can be tested against a small fake. BoardScriptTarget (board_script_target.hpp) adapts the
// real board.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "time/scheduler.hpp"

namespace scenario {

class ScriptTarget {
 public:
  using Stop = sim::Board::Stop;

  virtual sim::Cycles now() const = 0;
  virtual Stop run_until(sim::Cycles until) = 0;
  // The same, but it also ends (kTime, before `until`) where the display_version() changes.
  virtual Stop run_until_display_change(sim::Cycles until) = 0;
  virtual std::optional<sim::Board::Fault> fault() const = 0;
  virtual const sim::Diagnostics& diagnostics() const = 0;
  // Reports what a model still holds open, where a run ends.
  virtual void flush_reports() = 0;

  virtual std::string row(int r) const = 0;
  virtual std::uint64_t display_version() const = 0;
  virtual sim::Cycles screen_changed_at() const = 0;
  // The virtual time of the latest visible change of the display (power-on before the first).
  virtual sim::Cycles display_changed_at() const = 0;
  // From when on the display has taken no write and finished the last; may lie ahead of now.
  virtual sim::Cycles display_quiet_since() const = 0;
  using Glyphs = std::array<std::array<std::uint8_t, 8>, 8>;
  virtual Glyphs glyphs() const = 0;

  // Firmware variables: throws std::invalid_argument with the reason when there is no such one.
  virtual sim::Board::Variable variable(const std::string& name) const = 0;
  virtual std::uint32_t read_memory(std::uint32_t address, unsigned size) const = 0;
  virtual void write_memory(std::uint32_t address, std::uint32_t value, unsigned size) = 0;

  virtual void encoder_step(int enc, int dir) = 0;
  virtual int steps_per_detent(int enc) const = 0;
  virtual void encoder_bounce(int enc, sim::Cycles max, std::uint64_t seed) = 0;

  // Injected faults (not firmware misuse).
  virtual void display_fault(sim::Board::DisplayFault fault) = 0;
  virtual void display_corner(sim::Board::DisplayCorner corner) = 0;
  virtual void encoder_stuck(int enc, int contact, std::optional<bool> low) = 0;

  virtual void serial_bit_rate(double bit_rate) = 0;
  virtual void serial_framing(const sim::SerialFraming& framing) = 0;
  virtual sim::Cycles serial_send(const std::vector<std::uint8_t>& bytes) = 0;
  virtual sim::Cycles serial_send_error() = 0;
  virtual sim::Cycles serial_send_break(sim::Cycles duration) = 0;

  std::array<std::string, 4> screen() const { return {row(0), row(1), row(2), row(3)}; }

 protected:
  ~ScriptTarget() = default;
};

}  // namespace scenario
