#include "devices/serial_peer.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

constexpr std::uint32_t kEdgeEvent = 0;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

SerialPeer::SerialPeer(Scheduler* scheduler, std::uint32_t event_slot)
    : scheduler_(scheduler), slot_(event_slot) {
  if (scheduler_ != nullptr) {
    scheduler_->bind(slot_, this);
  }
}

void SerialPeer::set_bit_rate(double bit_rate) {
  if (!std::isfinite(bit_rate) || bit_rate < 1.0 || bit_rate > static_cast<double>(kCpuHz)) {
    throw std::invalid_argument("serial bit rate " + std::to_string(bit_rate) + " (needs 1 to " +
                                std::to_string(kCpuHz) + " bit/s)");
  }
  if (bit_rate != bit_rate_) {
    // What is queued keeps its rate; the next frames start at the exact end of it.
    if (run_open_) {
      run_start_ += static_cast<double>(run_bits_) * run_cycles_per_bit_;
      run_bits_ = 0;
      run_open_ = false;
    }
    bit_rate_ = bit_rate;
  }
}

void SerialPeer::set_framing(const SerialFraming& framing) {
  if (!framing.valid()) {
    throw std::invalid_argument("serial framing " + std::to_string(framing.data_bits) +
                                " data bits, " + std::to_string(framing.stop_bits) +
                                " stop bits (needs 5 to 8 data bits, parity N, E, O, M or S, 1 or "
                                "2 stop bits)");
  }
  framing_ = framing;
}

void SerialPeer::begin() {
  const Cycles now = scheduler_->now();
  if (end_ < now) {
    // The line is idle: a new run starts now.
    run_start_ = static_cast<double>(now);
    run_bits_ = 0;
    run_open_ = false;
  }
  if (!run_open_) {
    // A closed run left run_start_ at its exact end with no bits.
    run_cycles_per_bit_ = static_cast<double>(kCpuHz) / bit_rate_;
    run_open_ = true;
  }
}

Cycles SerialPeer::bit_edge(double bits) const {
  return static_cast<Cycles>(std::llround(run_start_ + bits * run_cycles_per_bit_));
}

void SerialPeer::close_run(Cycles end) {
  end_ = end;
  run_start_ = static_cast<double>(end);
  run_bits_ = 0;
  run_open_ = false;
}

void SerialPeer::push(Cycles at, bool level) { edges_.push_back(Edge{at, level}); }

Cycles SerialPeer::send(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) {
    return idle_at();
  }
  begin();
  const int data_bits = framing_.data_bits;
  for (const std::uint8_t byte : bytes) {
    const double base = static_cast<double>(run_bits_);
    push(bit_edge(base), false);  // start bit
    bool level = false;
    // Bit i of the frame after the start bit: the data bits, then the parity bit if any.
    const auto put = [&](int i, bool bit) {
      if (bit != level) {
        push(bit_edge(base + 1.0 + i), bit);
        level = bit;
      }
    };
    for (int i = 0; i < data_bits; ++i) {
      put(i, (byte >> i) & 1);
    }
    int stop = data_bits;
    if (framing_.has_parity()) {
      put(stop++, framing_.parity_bit(byte));
    }
    put(stop, true);  // stop bits
    run_bits_ += static_cast<std::uint64_t>(framing_.bits());
  }
  end_ = bit_edge(static_cast<double>(run_bits_));
  schedule_next();
  return end_;
}

Cycles SerialPeer::send_error() {
  begin();
  const double base = static_cast<double>(run_bits_);
  const Cycles start = bit_edge(base);
  Cycles glitch_end = bit_edge(base + kErrorGlitchBits);
  if (glitch_end <= start) {
    glitch_end = start + 1;
  }
  push(start, false);
  push(glitch_end, true);
  // The frame itself, then a frame of idle line so the receiver is ready for what follows.
  run_bits_ += 2 * static_cast<std::uint64_t>(framing_.bits());
  end_ = bit_edge(static_cast<double>(run_bits_));
  schedule_next();
  return end_;
}

Cycles SerialPeer::send_break(Cycles duration) {
  begin();
  const Cycles start = bit_edge(static_cast<double>(run_bits_));
  if (duration == 0) {
    return idle_at();
  }
  push(start, false);
  push(start + duration, true);
  close_run(start + duration);
  schedule_next();
  return end_;
}

Cycles SerialPeer::send_noise(Cycles duration, std::uint64_t seed) {
  begin();
  const Cycles start = bit_edge(static_cast<double>(run_bits_));
  const Cycles end = start + duration;
  // Quiet gaps of up to two bits, glitches of up to a quarter bit.
  const Cycles max_gap = static_cast<Cycles>(2.0 * run_cycles_per_bit_) + 1;
  const Cycles max_width = static_cast<Cycles>(run_cycles_per_bit_ / 4.0) + 1;
  std::uint64_t state = seed;
  Cycles t = start;
  while (true) {
    t += 1 + splitmix64(state) % max_gap;
    if (t >= end) {
      break;
    }
    Cycles width = 1 + splitmix64(state) % max_width;
    if (t + width > end) {
      width = end - t;
    }
    push(t, false);
    push(t + width, true);
    t += width;
  }
  close_run(end);
  schedule_next();
  return end_;
}

Cycles SerialPeer::idle_at() const { return end_; }

void SerialPeer::schedule_next() {
  if (!edges_.empty()) {
    scheduler_->schedule(slot_, kEdgeEvent, edges_.front().at);
  }
}

void SerialPeer::on_event(std::uint32_t kind) {
  if (kind != kEdgeEvent) {
    return;
  }
  const Cycles now = scheduler_->now();
  while (!edges_.empty() && edges_.front().at <= now) {
    const bool level = edges_.front().level;
    edges_.pop_front();
    if (level != level_) {
      level_ = level;
      if (listener_ != nullptr) {
        listener_->outputs_changed();
      }
    }
  }
  schedule_next();
}

}  // namespace sim
