#pragma once
// Traces the board's pins (display bus, select lines, A and B, RX and TX) into a VCD file while
// the board runs, as the board's pin observer.

#include <cstdio>
#include <string>

#include "board/board.hpp"
#include "vcd/writer.hpp"

namespace sim::vcd {

class PinTrace final : public PinObserver {
 public:
  // Creates `path` and writes the pins' present levels. Throws std::runtime_error naming the
  // file when it cannot be written.
  PinTrace(const std::string& path, const Board& board);
  ~PinTrace();
  PinTrace(const PinTrace&) = delete;
  PinTrace& operator=(const PinTrace&) = delete;

  void pin_changed(Pin pin, bool level, Cycles at) override;
  // The trace goes on with `board` (a reset, or a snapshot restored): its time is stamped
  // after `offset` cycles from here on, and its pins' levels are written at once.
  void restart(const Board& board, Cycles offset);
  Cycles offset() const { return offset_; }
  // Ends the trace at board time `at`. Throws std::runtime_error naming the file on a write
  // error (a full disk, say). Called once; the destructor closes an unclosed trace quietly.
  void close(Cycles at);

  const std::string& path() const { return path_; }
  std::size_t changes() const { return writer_.changes(); }

 private:
  static std::FILE* open(const std::string& path);

  std::string path_;
  std::FILE* file_;
  Writer writer_;
  Cycles offset_ = 0;
};

}  // namespace sim::vcd
