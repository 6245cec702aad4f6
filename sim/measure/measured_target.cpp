#include "measure/measured_target.hpp"

#include <algorithm>
#include <utility>

namespace sim::measure {

std::vector<SerialLines::Line> SerialLines::sent(const std::vector<std::uint8_t>& bytes,
                                                 Cycles start, Cycles end) {
  std::vector<Line> lines;
  if (bytes.empty()) {
    return lines;
  }
  const double frame = static_cast<double>(end - start) / static_cast<double>(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' || bytes[i] == '\n') {
      if (!line_.empty()) {
        const auto at = start + static_cast<Cycles>(frame * static_cast<double>(i + 1));
        lines.push_back({at, line_.substr(0, 20)});
      }
      line_.clear();
    } else if (line_.size() < 40) {
      line_.push_back(static_cast<char>(bytes[i]));
    }
  }
  return lines;
}

void MeasuredTarget::encoder_step(int enc, int dir) {
  BoardScriptTarget::encoder_step(enc, dir);
  if (recorder_ != nullptr) {
    recorder_->knob_step(enc, board_.now());
  }
}

Cycles MeasuredTarget::serial_send(const std::vector<std::uint8_t>& bytes) {
  const Cycles start = std::max(board_.now(), board_.serial_idle_at());
  const Cycles end = BoardScriptTarget::serial_send(bytes);
  if (recorder_ != nullptr) {
    for (SerialLines::Line& line : lines_.sent(bytes, start, end)) {
      recorder_->line_sent(line.stop_bit_end, std::move(line.shown));
    }
  }
  return end;
}

}  // namespace sim::measure
