#include "measure/execution_recorder.hpp"

#include <algorithm>

namespace sim::measure {
namespace {

// Instruction addresses below this are kept in flat tables (the chip's flash starts at 0).
constexpr std::uint32_t kFlatWindow = 0x10'0000;

enum Kind : std::uint8_t { kOther, kConditional, kCall2, kCall4 };

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

}  // namespace

ExecutionRecorder::ExecutionRecorder(FirmwareNames names) : names_(std::move(names)) {}

ExecutionRecorder::~ExecutionRecorder() { detach(); }

void ExecutionRecorder::attach(Board& board) {
  detach();
  board_ = &board;
  if (!code_read_) {
    code_read_ = true;
    for (const Board::Instruction& insn : board.instructions()) {
      if (insn.address >= kFlatWindow) {
        continue;
      }
      const std::size_t index = insn.address >> 1;
      if (kind_.size() <= index) {
        kind_.resize(index + 1, kOther);
      }
      kind_[index] = insn.conditional ? kConditional
                     : insn.call      ? (insn.size == 4 ? kCall4 : kCall2)
                                      : kOther;
    }
    const std::vector<Board::Function>& functions = board.functions();
    for (std::size_t i = 0; i < functions.size(); ++i) {
      const Board::Function& f = functions[i];
      if (f.address + f.size > kFlatWindow) {
        continue;
      }
      if (function_.size() < (f.address + f.size + 1) / 2) {
        function_.resize((f.address + f.size + 1) / 2, 0);
      }
      for (std::uint32_t a = f.address; a < f.address + f.size; a += 2) {
        function_[a >> 1] = static_cast<std::uint32_t>(i + 1);
      }
    }
    pass_function_ = board.symbol(names_.main_loop_pass);
    scan_function_ = board.symbol(names_.scan);
    read_function_ = board.symbol(names_.receive_read);
    for (const std::string& name : names_.display) {
      if (const std::optional<std::uint32_t> a = board.symbol(name)) {
        display_functions_.push_back(*a);
      }
    }
  }
  display_seen_ = board.display_version();
  rows_seen_ = board.screen();
  board.set_execution_observer(this);
}

void ExecutionRecorder::detach() {
  if (board_ == nullptr) {
    return;
  }
  while (!stack_.empty()) {
    pop();
  }
  board_->set_execution_observer(nullptr);
  deepest_stack_ = std::max(deepest_stack_, board_->stack_use().deepest);
  board_ = nullptr;
  returning_ = false;
  handler_depth_ = 0;
  in_pass_ = false;
  knob_pending_ = {};
  lines_pending_.clear();
}

void ExecutionRecorder::knob_step(int enc, Cycles at) {
  if (enc >= 0 && enc < static_cast<int>(knob_pending_.size())) {
    knob_pending_[static_cast<std::size_t>(enc)] = at;
  }
}

void ExecutionRecorder::line_sent(Cycles stop_bit_end, std::string shown) {
  lines_pending_.emplace_back(stop_bit_end, trimmed(std::move(shown)));
}

std::uint32_t ExecutionRecorder::function_of(std::uint32_t pc) const {
  const std::size_t index = pc >> 1;
  return pc < kFlatWindow && index < function_.size() ? function_[index] : 0;
}

PcCost& ExecutionRecorder::cost(std::uint32_t pc) {
  merged_valid_ = false;
  if (pc < kFlatWindow) {
    const std::size_t index = pc >> 1;
    if (flash_.size() <= index) {
      flash_.resize(std::max<std::size_t>(index + 1, kind_.size()));
    }
    return flash_[index];
  }
  return other_[pc];
}

const std::map<std::uint32_t, PcCost>& ExecutionRecorder::pcs() const {
  if (!merged_valid_) {
    merged_ = other_;
    for (std::size_t i = 0; i < flash_.size(); ++i) {
      if (flash_[i].executions != 0 || flash_[i].cycles != 0) {
        merged_[static_cast<std::uint32_t>(i << 1)] = flash_[i];
      }
    }
    merged_valid_ = true;
  }
  return merged_;
}

void ExecutionRecorder::push(std::uint32_t call_site, std::uint32_t callee,
                             std::uint32_t return_address, bool exception, std::size_t run) {
  ++calls_[{call_site, callee}].calls;
  stack_.push_back(
      Frame{call_site, callee, return_address, cycles_, instructions_, exception, run});
}

void ExecutionRecorder::pop() {
  const Frame f = stack_.back();
  stack_.pop_back();
  CallCost& c = calls_[{f.call_site, f.callee}];
  c.cycles += cycles_ - f.cycles_at;
  c.instructions += instructions_ - f.instructions_at;
}

void ExecutionRecorder::retired(std::uint32_t pc, Cycles start, unsigned cycles,
                                std::uint32_t next) {
  cycles_ += cycles;
  ++instructions_;
  if (handler_depth_ != 0) {
    handler_cycles_ += cycles;
  }
  PcCost& c = cost(pc);
  c.cycles += cycles;
  ++c.executions;
  const std::size_t index = pc >> 1;
  const std::uint8_t kind =
      pc < kFlatWindow && index < kind_.size() ? kind_[index] : std::uint8_t{kOther};

  if (returning_) {
    // The instruction that returned from the exception: its frame, and any call frames the
    // handler left open, end here.
    returning_ = false;
    while (!stack_.empty()) {
      const Frame f = stack_.back();
      pop();
      if (f.exception) {
        exception_runs_[f.run].returned = start + cycles;
        break;
      }
    }
    if (handler_depth_ != 0) {
      --handler_depth_;
    }
    return;
  }
  if (kind == kConditional) {
    if (next != pc + 2) {
      ++c.taken;
    }
    return;
  }
  if (kind == kCall2 || kind == kCall4) {
    if (handler_depth_ != 0 && read_function_ && next == *read_function_) {
      for (auto f = stack_.rbegin(); f != stack_.rend(); ++f) {
        if (f->exception) {
          exception_runs_[f->run].read = true;
          break;
        }
      }
    }
    if (handler_depth_ == 0) {
      if (pass_function_ && next == *pass_function_) {
        pass_boundary(start, cycles);
      } else if (in_pass_) {
        if (scan_function_ && next == *scan_function_) {
          pass_kind_ = std::max(pass_kind_, PassKind::kScan);
        }
        if (std::find(display_functions_.begin(), display_functions_.end(), next) !=
            display_functions_.end()) {
          pass_kind_ = PassKind::kDisplay;
        }
      }
    }
    push(pc, next, pc + (kind == kCall4 ? 4 : 2), false, 0);
    return;
  }
  if (stack_.empty() || stack_.back().exception) {
    return;
  }
  if (next == stack_.back().return_address) {
    pop();
    return;
  }
  // Into another function: a return from further up (frames whose callees left by other ways
  // end with it), or a helper's return past its call (the Thumb-1 switch helpers return to a
  // table entry after the call).
  const std::uint32_t to = function_of(next);
  if (to == function_of(pc)) {
    return;
  }
  for (std::size_t i = stack_.size(); i-- > 0 && !stack_[i].exception;) {
    if (stack_[i].return_address == next) {
      while (stack_.size() > i) {
        pop();
      }
      return;
    }
  }
  if (to != 0 && to == function_of(stack_.back().call_site)) {
    pop();
  }
}

void ExecutionRecorder::exception_entered(unsigned number, Cycles pended,
                                          std::uint32_t return_address, std::uint32_t handler,
                                          Cycles start, unsigned cycles) {
  exception_runs_.push_back(ExceptionRun{number, pended, start, start + cycles, 0, false});
  push(return_address, handler, return_address, true, exception_runs_.size() - 1);
  ++handler_depth_;
  cycles_ += cycles;
  handler_cycles_ += cycles;
  cost(handler).cycles += cycles;
}

void ExecutionRecorder::exception_returned(unsigned, std::uint32_t, bool) { returning_ = true; }

void ExecutionRecorder::slept(std::uint32_t pc, Cycles from, Cycles to) {
  const std::uint64_t cycles = to - from;
  cycles_ += cycles;
  if (handler_depth_ != 0) {
    handler_cycles_ += cycles;
  }
  cost(pc).cycles += cycles;
}

// A pass runs from one call of the pass function to the next, the call included.
void ExecutionRecorder::pass_boundary(Cycles now, unsigned call_cycles) {
  const std::uint64_t mark = cycles_ - call_cycles;
  if (in_pass_) {
    const std::uint64_t handler = handler_cycles_ - pass_handler_at_;
    passes_.push_back(Pass{pass_kind_, pass_start_, mark - pass_cycles_at_ - handler, handler});
  }
  in_pass_ = true;
  pass_start_ = now;
  pass_cycles_at_ = mark;
  pass_handler_at_ = handler_cycles_;
  pass_kind_ = PassKind::kIdle;
  look_at_display();
}

// Between passes: rows that changed since the last look, and the events they answer.
void ExecutionRecorder::look_at_display() {
  if (board_ == nullptr || board_->display_version() == display_seen_) {
    return;
  }
  display_seen_ = board_->display_version();
  const std::array<std::string, 4> rows = board_->screen();
  const Cycles at = board_->screen_changed_at();
  for (std::size_t r = 1; r < rows.size(); ++r) {
    std::optional<Cycles>& step = knob_pending_[r - 1];
    if (rows[r] != rows_seen_[r] && step && *step <= at && rows[r].starts_with("enc:")) {
      knob_latencies_.push_back(Latency{*step, at});
      step.reset();
    }
  }
  if (!lines_pending_.empty() && lines_pending_.front().first <= at &&
      trimmed(rows[0]) == lines_pending_.front().second) {
    line_latencies_.push_back(Latency{lines_pending_.front().first, at});
    lines_pending_.erase(lines_pending_.begin());
  }
  rows_seen_ = rows;
}

}  // namespace sim::measure
