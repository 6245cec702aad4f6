#pragma once
// A stand-in for the board with just enough behaviour to check the runner: a display whose rows
// change at planned times, a serial line that takes 10 bit times a byte, knobs that log their
// steps, and a fault or misuse at a planned time.

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scenario/script.hpp"
#include "scenario/script_target.hpp"

namespace scenario::testing {

class FakeTarget final : public ScriptTarget {
 public:
  struct RowChange {
    sim::Cycles at;
    int row;
    std::string text;
  };
  struct StepLog {
    sim::Cycles at;
    int enc;
    int dir;
  };
  struct BounceLog {
    int enc;
    sim::Cycles max;
    std::uint64_t seed;
  };

  FakeTarget() {
    rows_.fill(std::string(kColumns, ' '));
    diag_.bind(&scheduler_, &pc_);
    diag_.set_echo(false);
  }

  // Planned events.
  void change_row_at(sim::Cycles at, int row, const std::string& text) {
    changes_.push_back({at, row, pad_row(text)});
  }
  // A write that bumps the display version without changing what is shown.
  void touch_display_at(sim::Cycles at) { changes_.push_back({at, -1, ""}); }
  void fault_at(sim::Cycles at, std::uint32_t pc, const std::string& what) {
    fault_time_ = at;
    fault_ = sim::Board::Fault{pc, what};
  }
  void misuse_at(sim::Cycles at, std::uint32_t pc, const std::string& what) {
    misuse_time_ = at;
    misuse_pc_ = pc;
    misuse_what_ = what;
  }

  // A note a model makes at `at`; one it holds until the run ends (flush_reports).
  void note_at(sim::Cycles at, const std::string& what) { notes_.push_back({at, what}); }
  void note_on_flush(const std::string& what) { held_note_ = what; }
  // A variable of the firmware, at `address` in a small memory that starts at 0; an empty type
  // is one of an image without debug information.
  void add_variable(const std::string& name, std::uint32_t address, unsigned size,
                    bool is_signed = false, const std::string& type = "fake") {
    variables_[name] = sim::Board::Variable{address, size, is_signed, type};
    if (memory_.size() < address + size) {
      memory_.resize(address + size);
    }
  }
  Glyphs stored_glyphs{};

  // From `at` on, runs end there and answer kTime all the same, as a broken board would.
  void stall_at(sim::Cycles at) { stall_time_ = at; }

  // What happened.
  std::vector<StepLog> steps;
  std::vector<BounceLog> bounces;
  sim::Board::DisplayFault display = sim::Board::DisplayFault::kNone;
  sim::Board::DisplayCorner corner = sim::Board::DisplayCorner::kTypical;
  // Stuck contacts by knob and contact: nullopt free, true held low.
  std::array<std::array<std::optional<bool>, 2>, 3> stuck{};
  std::vector<std::uint8_t> sent;
  double bit_rate = 115200;
  sim::SerialFraming framing;
  // Each send with the rate and framing it went out at.
  struct Chunk {
    double bit_rate;
    sim::SerialFraming framing;
    std::size_t bytes;
  };
  std::vector<Chunk> chunks;
  int run_calls = 0;

  sim::Cycles now() const override { return scheduler_.now(); }
  Stop run_until(sim::Cycles until) override {
    ++run_calls;
    if (fault_time_ && *fault_time_ <= until) {
      apply_changes(*fault_time_);
      scheduler_.set_now(std::max(now(), *fault_time_));
      fault_active_ = true;
      return Stop::kFault;
    }
    if (misuse_time_ && *misuse_time_ <= until) {
      apply_changes(*misuse_time_);
      scheduler_.set_now(std::max(now(), *misuse_time_));
      pc_ = misuse_pc_;
      diag_.misuse("lcd", misuse_what_);
      misuse_time_.reset();
      return Stop::kMisuse;
    }
    if (stall_time_ && *stall_time_ < until) {
      until = std::max(now(), *stall_time_);
    }
    apply_changes(until);
    scheduler_.set_now(until);
    for (auto it = notes_.begin(); it != notes_.end();) {
      if (it->first <= until) {
        diag_.note("scb0", it->second);
        it = notes_.erase(it);
      } else {
        ++it;
      }
    }
    return Stop::kTime;
  }
  Stop run_until_display_change(sim::Cycles until) override {
    for (const RowChange& c : changes_) {
      until = std::min(until, std::max(now(), c.at));
    }
    return run_until(until);
  }
  std::optional<sim::Board::Fault> fault() const override {
    if (!fault_active_) {
      return std::nullopt;
    }
    return fault_;
  }
  const sim::Diagnostics& diagnostics() const override { return diag_; }
  void flush_reports() override {
    if (!held_note_.empty()) {
      diag_.note("scb0", held_note_);
      held_note_.clear();
    }
  }

  std::string row(int r) const override { return rows_.at(static_cast<std::size_t>(r)); }
  std::uint64_t display_version() const override { return version_; }
  sim::Cycles screen_changed_at() const override { return rows_changed_at_; }
  sim::Cycles display_changed_at() const override { return changed_at_; }
  // Every planned change is a write that the display has finished at once.
  sim::Cycles display_quiet_since() const override { return quiet_since_; }
  Glyphs glyphs() const override { return stored_glyphs; }

  sim::Board::Variable variable(const std::string& name) const override {
    const auto it = variables_.find(name);
    if (it == variables_.end()) {
      throw std::invalid_argument("the image has no variable '" + name + "'");
    }
    return it->second;
  }
  std::uint32_t read_memory(std::uint32_t address, unsigned size) const override {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
      v |= static_cast<std::uint32_t>(memory_.at(address + i)) << (8 * i);
    }
    return v;
  }
  void write_memory(std::uint32_t address, std::uint32_t value, unsigned size) override {
    for (unsigned i = 0; i < size; ++i) {
      memory_.at(address + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }

  void encoder_step(int enc, int dir) override { steps.push_back({now(), enc, dir}); }
  int steps_per_detent(int enc) const override { return enc == 0 ? 4 : 2; }
  void encoder_bounce(int enc, sim::Cycles max, std::uint64_t seed) override {
    bounces.push_back({enc, max, seed});
  }

  void display_fault(sim::Board::DisplayFault fault) override { display = fault; }
  void display_corner(sim::Board::DisplayCorner c) override { corner = c; }
  void encoder_stuck(int enc, int contact, std::optional<bool> low) override {
    stuck.at(static_cast<std::size_t>(enc)).at(static_cast<std::size_t>(contact)) = low;
  }

  void serial_bit_rate(double rate) override { bit_rate = rate; }
  void serial_framing(const sim::SerialFraming& f) override { framing = f; }
  sim::Cycles serial_send(const std::vector<std::uint8_t>& bytes) override {
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    chunks.push_back({bit_rate, framing, bytes.size()});
    return queue_line(static_cast<double>(bytes.size()) * framing.bits());
  }
  sim::Cycles serial_send_error() override { return queue_line(20); }
  sim::Cycles serial_send_break(sim::Cycles duration) override {
    line_free_ = std::max(line_free_, now()) + duration;
    return line_free_;
  }

  sim::Cycles bit_time() const { return static_cast<sim::Cycles>(sim::kCpuHz / bit_rate); }

 private:
  sim::Cycles queue_line(double bits) {
    line_free_ =
        std::max(line_free_, now()) + static_cast<sim::Cycles>(bits * sim::kCpuHz / bit_rate);
    return line_free_;
  }
  void apply_changes(sim::Cycles until) {
    for (auto it = changes_.begin(); it != changes_.end();) {
      if (it->at <= until) {
        if (it->row >= 0 && rows_.at(static_cast<std::size_t>(it->row)) != it->text) {
          rows_.at(static_cast<std::size_t>(it->row)) = it->text;
          rows_changed_at_ = it->at;
        }
        ++version_;
        if (it->row >= 0) {
          changed_at_ = std::max(changed_at_, it->at);
        }
        quiet_since_ = std::max(quiet_since_, it->at);
        it = changes_.erase(it);
      } else {
        ++it;
      }
    }
  }

  sim::Scheduler scheduler_;
  std::uint32_t pc_ = 0;
  sim::Diagnostics diag_;
  std::array<std::string, 4> rows_;
  std::uint64_t version_ = 0;
  sim::Cycles rows_changed_at_ = 0;
  std::vector<std::pair<sim::Cycles, std::string>> notes_;
  std::string held_note_;
  sim::Cycles changed_at_ = 0;
  sim::Cycles quiet_since_ = 0;
  std::map<std::string, sim::Board::Variable> variables_;
  std::vector<std::uint8_t> memory_;
  std::vector<RowChange> changes_;
  std::optional<sim::Cycles> fault_time_;
  sim::Board::Fault fault_{0, ""};
  bool fault_active_ = false;
  std::optional<sim::Cycles> misuse_time_;
  std::optional<sim::Cycles> stall_time_;
  std::uint32_t misuse_pc_ = 0;
  std::string misuse_what_;
  sim::Cycles line_free_ = 0;
};

}  // namespace scenario::testing
