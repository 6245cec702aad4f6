#include "vcd/trace.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim::vcd {
namespace {

constexpr std::size_t kPins = static_cast<std::size_t>(Pin::kCount);

std::vector<std::string> pin_names() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kPins; ++i) {
    names.emplace_back(pin_name(static_cast<Pin>(i)));
  }
  return names;
}

}  // namespace

std::FILE* PinTrace::open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    throw std::runtime_error("vcd: cannot write " + path + ": " + std::strerror(errno));
  }
  return file;
}

PinTrace::PinTrace(const std::string& path, const Board& board)
    : path_(path), file_(open(path)), writer_(file_, pin_names(), "trivane") {
  std::vector<bool> levels;
  for (std::size_t i = 0; i < kPins; ++i) {
    levels.push_back(board.pin_level(static_cast<Pin>(i)));
  }
  writer_.begin(levels, board.now());
}

PinTrace::~PinTrace() {
  if (file_) {
    std::fclose(file_);
  }
}

void PinTrace::pin_changed(Pin pin, bool level, Cycles at) {
  writer_.change(static_cast<std::size_t>(pin), level, at + offset_);
}

void PinTrace::restart(const Board& board, Cycles offset) {
  offset_ = offset;
  for (std::size_t i = 0; i < kPins; ++i) {
    writer_.change(i, board.pin_level(static_cast<Pin>(i)), board.now() + offset_);
  }
}

void PinTrace::close(Cycles at) {
  if (!file_) {
    return;
  }
  const bool written = writer_.finish(at + offset_);
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!written || !closed) {
    throw std::runtime_error("vcd: writing " + path_ + " failed: " + std::strerror(errno));
  }
}

}  // namespace sim::vcd
