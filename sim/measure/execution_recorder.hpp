#pragma once
// What the firmware does on the board, cycle by cycle: attached to a board as its execution
// observer, an ExecutionRecorder keeps the cycles and executions of every instruction address, the
// directions of every conditional branch, the calls between functions with their inclusive
// cycles (an exception entry counts as a call from the interrupted instruction to its handler),
// the timing of every exception, and the firmware's main-loop passes. The profile, coverage and
// figures writers (profile.hpp, coverage.hpp, stats.hpp) read it.
//
// Cycles are accounted where they are spent: an instruction's to its address (an exception
// return's to the returning instruction), an entry's stacking to the handler's first
// instruction, sleep to the sleeping WFI. So the cycles recorded add up to the virtual time the
// board ran while attached.
//
// One ExecutionRecorder may follow several boards in turn (each script of a run on its own copy of
// the board): attach() each, detach() before the board goes; what they ran adds up.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.hpp"

namespace sim::measure {

// Cost of one instruction address.
struct PcCost {
  std::uint64_t cycles = 0;
  std::uint64_t executions = 0;
  std::uint64_t taken = 0;  // conditional branches: executions that branched
};

// Calls from one call site to one function.
struct CallCost {
  std::uint64_t calls = 0;
  std::uint64_t cycles = 0;        // inclusive: the callee and all it called or was interrupted by
  std::uint64_t instructions = 0;  // inclusive
};

// The firmware's own reference points, by symbol.
struct FirmwareNames {
  std::string main_loop_pass = "main_loop_pass";
  std::string scan = "ENCC_Write";  // called once per scan that is due
  std::vector<std::string> display = {"lcd_update", "LCD_Char_WriteControl"};  // draws
  std::string receive_read = "UART_SCB_UartGetChar";  // takes one character from the FIFO
};

class ExecutionRecorder final : public TraceObserver {
 public:
  explicit ExecutionRecorder(FirmwareNames names = {});
  ~ExecutionRecorder();
  ExecutionRecorder(const ExecutionRecorder&) = delete;
  ExecutionRecorder& operator=(const ExecutionRecorder&) = delete;

  // Starts following `board` (its image's code must be the one of boards attached before).
  void attach(Board& board);
  // Stops following the board attached; calls still open count up to now.
  void detach();
  const Board* board() const { return board_; }

  // Events the driver of a run caused on the board's devices, for the latency figures: a knob
  // phase step (the row of that knob shows its count next), and the end of a line's last stop
  // bit, with the text the top row shows for it.
  void knob_step(int enc, Cycles at);
  void line_sent(Cycles stop_bit_end, std::string shown);

  // ---- what was recorded
  std::uint64_t cycles() const { return cycles_; }
  std::uint64_t instructions() const { return instructions_; }
  // By instruction address.
  const std::map<std::uint32_t, PcCost>& pcs() const;
  // By (call site, callee's first address).
  const std::map<std::pair<std::uint32_t, std::uint32_t>, CallCost>& calls() const {
    return calls_;
  }

  struct ExceptionRun {
    unsigned number;
    Cycles pended;
    Cycles entered;        // the entry (stacking, vector fetch) began
    Cycles handler_start;  // the handler's first instruction began: the entry's end
    Cycles returned;       // the end of the returning instruction
    bool read = false;     // the handler took a character (called the receive read)
  };
  const std::vector<ExceptionRun>& exception_runs() const { return exception_runs_; }

  enum class PassKind { kIdle, kScan, kDisplay };
  struct Pass {
    PassKind kind;
    Cycles start;
    std::uint64_t thread_cycles;  // without the handlers that interrupted it
    std::uint64_t handler_cycles;
  };
  const std::vector<Pass>& passes() const { return passes_; }

  struct Latency {
    Cycles event;
    Cycles visible;
  };
  const std::vector<Latency>& knob_latencies() const { return knob_latencies_; }
  const std::vector<Latency>& line_latencies() const { return line_latencies_; }
  // Cycles spent in handler mode (entries included) and asleep.
  std::uint64_t handler_cycles() const { return handler_cycles_; }
  // The deepest stack use (Board::stack_use) of the boards followed, taken as each is detached.
  std::uint32_t deepest_stack() const { return deepest_stack_; }

  // ---- TraceObserver
  void retired(std::uint32_t pc, Cycles start, unsigned cycles, std::uint32_t next) override;
  void exception_entered(unsigned number, Cycles pended, std::uint32_t return_address,
                         std::uint32_t handler, Cycles start, unsigned cycles) override;
  void exception_returned(unsigned number, std::uint32_t return_address, bool to_thread) override;
  void slept(std::uint32_t pc, Cycles from, Cycles to) override;

 private:
  struct Frame {
    std::uint32_t call_site;
    std::uint32_t callee;
    std::uint32_t return_address;
    std::uint64_t cycles_at;
    std::uint64_t instructions_at;
    bool exception;
    std::size_t run;  // index in exception_runs_ of an exception frame
  };
  PcCost& cost(std::uint32_t pc);
  void push(std::uint32_t call_site, std::uint32_t callee, std::uint32_t return_address,
            bool exception, std::size_t run);
  void pop();
  void pass_boundary(Cycles now, unsigned call_cycles);
  void look_at_display();

  FirmwareNames names_;
  Board* board_ = nullptr;
  bool code_read_ = false;
  std::vector<std::uint8_t> kind_;       // by halfword of flash
  std::vector<std::uint32_t> function_;  // by halfword of flash: 1 + index of its function
  std::uint32_t function_of(std::uint32_t pc) const;
  std::vector<PcCost> flash_;              // by halfword of flash
  std::map<std::uint32_t, PcCost> other_;  // outside flash
  mutable std::map<std::uint32_t, PcCost> merged_;
  mutable bool merged_valid_ = false;
  std::map<std::pair<std::uint32_t, std::uint32_t>, CallCost> calls_;
  std::vector<Frame> stack_;
  bool returning_ = false;

  std::uint64_t cycles_ = 0;
  std::uint64_t instructions_ = 0;
  std::uint64_t handler_cycles_ = 0;
  unsigned handler_depth_ = 0;
  std::vector<ExceptionRun> exception_runs_;
  std::uint32_t deepest_stack_ = 0;

  // Reference points of the image.
  std::optional<std::uint32_t> pass_function_;
  std::optional<std::uint32_t> scan_function_;
  std::optional<std::uint32_t> read_function_;
  std::vector<std::uint32_t> display_functions_;
  // The pass going on.
  bool in_pass_ = false;
  Cycles pass_start_ = 0;
  std::uint64_t pass_cycles_at_ = 0;
  std::uint64_t pass_handler_at_ = 0;
  PassKind pass_kind_ = PassKind::kIdle;
  std::vector<Pass> passes_;

  // Latencies.
  std::uint64_t display_seen_ = 0;
  std::array<std::string, 4> rows_seen_;
  std::array<std::optional<Cycles>, 3> knob_pending_;
  std::vector<std::pair<Cycles, std::string>> lines_pending_;
  std::vector<Latency> knob_latencies_;
  std::vector<Latency> line_latencies_;
};

}  // namespace sim::measure
