#pragma once
// Traces the board's pins (display bus, select lines, A and B, RX and TX) while the board runs,
// as the board's pin observer: into a VCD file, a sigrok session file, or both at once.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "vcd/sigrok.hpp"
#include "vcd/writer.hpp"

namespace sim::vcd {

class PinTrace final : public PinObserver {
 public:
  enum class Format { kVcd, kSigrok };
  struct File {
    Format format;
    std::string path;
  };
  // Creates the files and writes the pins' present levels. Throws std::runtime_error naming the
  // file when one cannot be written.
  PinTrace(const std::vector<File>& files, const Board& board);
  // One VCD file.
  PinTrace(const std::string& path, const Board& board)
      : PinTrace(std::vector<File>{{Format::kVcd, path}}, board) {}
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

  // The files' paths, "a.vcd" or "a.vcd and b.sr".
  const std::string& path() const { return path_; }
  std::size_t changes() const;

 private:
  struct Output {
    std::string path;
    std::FILE* file;
    std::unique_ptr<Writer> vcd;
    std::unique_ptr<SigrokWriter> sigrok;
  };
  static std::FILE* open(const std::string& path);

  std::vector<Output> outputs_;
  std::string path_;
  Cycles offset_ = 0;
};

}  // namespace sim::vcd
