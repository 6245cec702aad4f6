#include "scenario/session_recorder.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include "board/board.hpp"
#include "scenario/screen_text.hpp"

namespace scenario {

namespace {

// Nearest nanosecond: 1 cycle is 41.67 ns, so it reads back as the same cycle.
std::uint64_t nanoseconds(sim::Cycles at) {
  return static_cast<std::uint64_t>(
      (static_cast<unsigned __int128>(at) * 2'000'000'000u / sim::kCpuHz + 1) / 2);
}

}  // namespace

std::string exact_time(sim::Cycles at) {
  const std::uint64_t ns = nanoseconds(at);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llu.%09llus",
                static_cast<unsigned long long>(ns / 1'000'000'000),
                static_cast<unsigned long long>(ns % 1'000'000'000));
  return buf;
}

std::string exact_duration(sim::Cycles duration) {
  const std::uint64_t ns = nanoseconds(duration);
  if (ns % 1'000'000 == 0) {
    return std::to_string(ns / 1'000'000) + "ms";
  }
  if (ns % 1'000 == 0) {
    return std::to_string(ns / 1'000) + "us";
  }
  return std::to_string(ns) + "ns";
}

SessionRecorder::SessionRecorder(const std::string& origin) {
  text_ = "# A live session of the virtual board, recorded by trivane-sim (" + origin +
          ").\n# Replay it with: trivane-sim --script FILE\n";
}

void SessionRecorder::at(sim::Cycles when) {
  if (!any_at_ || when != last_at_) {
    text_ += "at " + exact_time(when) + "\n";
    last_at_ = when;
    any_at_ = true;
  }
}

void SessionRecorder::single_step(sim::Cycles when, int encoder, int direction) {
  at(when);
  text_ += "step " + std::to_string(encoder) + (direction > 0 ? " 1" : " -1") + " every 0s\n";
  ++actions_;
}

void SessionRecorder::knob_step(sim::Cycles at_cycle, int encoder, int direction,
                                sim::Cycles every) {
  if (run_ && every != 0 && encoder == run_->encoder && direction == run_->direction &&
      (run_->at.size() == 1 || every == run_->every)) {
    run_->every = every;
    run_->at.push_back(at_cycle);
    return;
  }
  flush_run(at_cycle);
  run_ = Run{encoder, direction, 0, {at_cycle}};
}

void SessionRecorder::flush_run(sim::Cycles next) {
  if (!run_) {
    return;
  }
  Run r = std::move(*run_);
  run_.reset();
  const std::size_t n = r.at.size();
  // The command returns one interval after its last step; the replay must be back by `next`.
  // Otherwise the last step goes on its own: the run up to it returns at that step's cycle.
  std::size_t whole = n >= 2 && r.at.back() + r.every <= next ? n : n - 1;
  if (whole >= 2) {
    const int per = sim::Board::encoder_steps_per_detent(r.encoder);
    const int steps = static_cast<int>(whole);
    const bool detents = steps % per == 0;
    at(r.at.front());
    text_ += std::string(detents ? "turn " : "step ") + std::to_string(r.encoder) + " " +
             std::to_string(r.direction * (detents ? steps / per : steps)) + " every " +
             exact_duration(r.every) + "\n";
    ++actions_;
  } else {
    whole = 0;
  }
  for (std::size_t i = whole; i < n; ++i) {
    single_step(r.at[i], r.encoder, r.direction);
  }
}

void SessionRecorder::serial(sim::Cycles at_cycle, double bit_rate,
                             const std::vector<std::uint8_t>& bytes,
                             const sim::SerialFraming& framing) {
  if (bytes.empty()) {
    return;
  }
  flush_run(at_cycle);
  at(at_cycle);
  if (bit_rate != bit_rate_) {
    // Enough digits to read back as the same rate.
    char buf[40];
    std::snprintf(buf, sizeof buf, "baud %.17g\n", bit_rate);
    text_ += buf;
    bit_rate_ = bit_rate;
  }
  if (framing != framing_) {
    text_ += "framing " + framing.name() + "\n";
    framing_ = framing;
  }
  const std::string_view chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  text_ += "send " + quote_text(chars) + " nowait\n";
  ++actions_;
}

void SessionRecorder::expect_screen(sim::Cycles at_cycle, const std::array<std::string, 4>& rows) {
  flush_run(at_cycle);
  at(at_cycle);
  text_ += "expect screen";
  for (const std::string& r : rows) {
    text_ += " " + quote_text(r);
  }
  text_ += "\n";
  ++actions_;
}

void SessionRecorder::end(sim::Cycles at_cycle) {
  flush_run(at_cycle);
  text_ += "# the end of the session\n";
  at(at_cycle);
}

}  // namespace scenario
