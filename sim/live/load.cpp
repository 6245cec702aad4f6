#include "live/load.hpp"

namespace sim::live {

void LoadMeter::sample(std::uint32_t pc, bool in_handler, Cycles now) {
  if (idle_.empty()) {
    return;
  }
  bool idle = false;
  if (!in_handler) {
    for (const Range& r : idle_) {
      idle |= pc >= r.begin && pc < r.end;
    }
  }
  if (!started_) {
    if (!idle) {
      return;  // still starting up
    }
    started_ = true;
    window_start_ = now;
  }
  ++samples_;
  busy_ += idle ? 0 : 1;
  if (now - window_start_ >= kWindow) {
    load_ = static_cast<double>(busy_) / static_cast<double>(samples_);
    samples_ = 0;
    busy_ = 0;
    window_start_ = now;
  }
}

Cycles LoadMeter::next_interval(Cycles mean) {
  // xorshift32: uniform in [mean/2, 3*mean/2).
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 17;
  rng_ ^= rng_ << 5;
  return mean / 2 + rng_ % (mean > 0 ? mean : 1);
}

void LoadMeter::restart() {
  started_ = false;
  samples_ = 0;
  busy_ = 0;
  load_ = -1;
}

}  // namespace sim::live
