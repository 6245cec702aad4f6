#pragma once
// The board as the scenario runner drives it, telling an ExecutionRecorder of the knob steps
// and serial lines it causes, so that the figures can give the firmware's latencies.

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "measure/execution_recorder.hpp"
#include "scenario/board_script_target.hpp"

namespace sim::measure {

// Splits the bytes sent on the serial line into the lines the firmware receives: each CR or LF
// ends a line (an empty one is no line), and a line keeps at most the firmware's 40 characters.
class SerialLines {
 public:
  struct Line {
    Cycles stop_bit_end;  // of the CR or LF that ends it
    std::string shown;    // what the top row shows for it: its first 20 characters
    bool operator==(const Line&) const = default;
  };

  // `bytes` went on the line from `start` to `end`, in frames of equal length; answers the
  // lines they end. A line not ended yet goes on with the next bytes.
  std::vector<Line> sent(const std::vector<std::uint8_t>& bytes, Cycles start, Cycles end);

 private:
  std::string line_;
};

// The board as the scenario runner drives it, telling a recorder of the knob steps and lines it
// causes.
class MeasuredTarget final : public scenario::BoardScriptTarget {
 public:
  // `recorder` may be null: then it is the plain board.
  MeasuredTarget(Board& board, ExecutionRecorder* recorder)
      : BoardScriptTarget(board), board_(board), recorder_(recorder) {}

  void encoder_step(int enc, int dir) override;
  Cycles serial_send(const std::vector<std::uint8_t>& bytes) override;

 private:
  Board& board_;
  ExecutionRecorder* recorder_;
  SerialLines lines_;
};

}  // namespace sim::measure
