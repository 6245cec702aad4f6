#pragma once
// The scenario runner's view of the real virtual board.

#include "board/board.hpp"
#include "history/history.hpp"
#include "scenario/script_target.hpp"

namespace scenario {

class BoardScriptTarget : public ScriptTarget {
 public:
  explicit BoardScriptTarget(sim::Board& board) : board_(board) {}

  sim::Cycles now() const override { return board_.now(); }
  // Runs through `history` (nullptr: none), which then records the run for going back.
  void set_history(sim::History* history) { history_ = history; }
  Stop run_until(sim::Cycles until) override {
    return history_ != nullptr ? history_->run_until(until) : board_.run_until(until);
  }
  Stop run_until_display_change(sim::Cycles until) override {
    return history_ != nullptr ? history_->run_until_display_change(until)
                               : board_.run_until_display_change(until);
  }
  std::optional<sim::Board::Fault> fault() const override { return board_.fault(); }
  const sim::Diagnostics& diagnostics() const override { return board_.diagnostics(); }
  void flush_reports() override { board_.flush_reports(); }

  std::string row(int r) const override { return board_.row(r); }
  std::uint64_t display_version() const override { return board_.display_version(); }
  sim::Cycles screen_changed_at() const override { return board_.screen_changed_at(); }
  sim::Cycles display_changed_at() const override { return board_.display_changed_at(); }
  sim::Cycles display_quiet_since() const override { return board_.display_quiet_since(); }
  Glyphs glyphs() const override { return board_.glyphs(); }

  sim::Board::Variable variable(const std::string& name) const override {
    return board_.variable(name);
  }
  std::uint32_t read_memory(std::uint32_t address, unsigned size) const override {
    return board_.read_memory(address, size);
  }
  void write_memory(std::uint32_t address, std::uint32_t value, unsigned size) override {
    board_.write_memory(address, value, size);
  }

  void encoder_step(int enc, int dir) override { board_.encoder_step(enc, dir); }
  int steps_per_detent(int enc) const override { return sim::Board::encoder_steps_per_detent(enc); }
  void encoder_bounce(int enc, sim::Cycles max, std::uint64_t seed) override {
    board_.encoder_bounce(enc, max, seed);
  }

  void display_fault(sim::Board::DisplayFault fault) override { board_.display_fault(fault); }
  void display_corner(sim::Board::DisplayCorner corner) override { board_.display_corner(corner); }
  void encoder_stuck(int enc, int contact, std::optional<bool> low) override {
    board_.encoder_stuck(enc, contact, low);
  }

  void serial_bit_rate(double bit_rate) override { board_.serial_bit_rate(bit_rate); }
  void serial_framing(const sim::SerialFraming& framing) override {
    board_.serial_framing(framing);
  }
  sim::Cycles serial_send(const std::vector<std::uint8_t>& bytes) override {
    return board_.serial_send(bytes);
  }
  sim::Cycles serial_send_error() override { return board_.serial_send_error(); }
  sim::Cycles serial_send_break(sim::Cycles duration) override {
    return board_.serial_send_break(duration);
  }

 private:
  sim::Board& board_;
  sim::History* history_ = nullptr;
};

}  // namespace scenario
