#include "vcd/trace.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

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
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    throw std::runtime_error("trace: cannot write " + path + ": " + std::strerror(errno));
  }
  return file;
}

PinTrace::PinTrace(const std::vector<File>& files, const Board& board) {
  std::vector<bool> levels;
  for (std::size_t i = 0; i < kPins; ++i) {
    levels.push_back(board.pin_level(static_cast<Pin>(i)));
  }
  for (const File& f : files) {
    Output out{f.path, open(f.path), nullptr, nullptr};
    if (f.format == Format::kVcd) {
      out.vcd = std::make_unique<Writer>(out.file, pin_names(), "trivane");
      out.vcd->begin(levels, board.now());
    } else {
      out.sigrok = std::make_unique<SigrokWriter>(out.file, pin_names());
      out.sigrok->begin(levels, board.now());
    }
    path_ += (path_.empty() ? "" : " and ") + f.path;
    outputs_.push_back(std::move(out));
  }
}

PinTrace::~PinTrace() {
  for (Output& out : outputs_) {
    if (out.file) {
      std::fclose(out.file);
    }
  }
}

std::size_t PinTrace::changes() const {
  for (const Output& out : outputs_) {
    if (out.vcd) {
      return out.vcd->changes();
    }
  }
  return outputs_.empty() ? 0 : outputs_.front().sigrok->changes();
}

void PinTrace::pin_changed(Pin pin, bool level, Cycles at) {
  for (Output& out : outputs_) {
    if (out.vcd) {
      out.vcd->change(static_cast<std::size_t>(pin), level, at + offset_);
    } else {
      out.sigrok->change(static_cast<std::size_t>(pin), level, at + offset_);
    }
  }
}

void PinTrace::restart(const Board& board, Cycles offset) {
  offset_ = offset;
  for (std::size_t i = 0; i < kPins; ++i) {
    pin_changed(static_cast<Pin>(i), board.pin_level(static_cast<Pin>(i)), board.now());
  }
}

void PinTrace::close(Cycles at) {
  std::string failed;
  for (Output& out : outputs_) {
    if (!out.file) {
      continue;
    }
    const bool written = out.vcd ? out.vcd->finish(at + offset_) : out.sigrok->finish(at + offset_);
    const bool closed = std::fclose(out.file) == 0;
    out.file = nullptr;
    if ((!written || !closed) && failed.empty()) {
      failed = "trace: writing " + out.path + " failed: " +
               (out.sigrok && out.sigrok->too_long()
                    ? std::string("the trace outgrew a session file (4 GiB, 65535 chunks)")
                    : std::string(std::strerror(errno)));
    }
  }
  if (!failed.empty()) {
    throw std::runtime_error(failed);
  }
}

}  // namespace sim::vcd
