// The firmware's own figures on the board (not a test): handler cycles, main-loop passes,
// interrupt latency, CPU load and the latencies from a knob step and a line to the display, each
// from a seeded scenario run on the real image with a recorder attached.
//   firmware_figures [IMAGE.elf] [SEED]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "measure/execution_recorder.hpp"
#include "measure/stats.hpp"

namespace {

using sim::Board;
using sim::Cycles;
using sim::measure::ExecutionRecorder;
using sim::measure::Spread;
using sim::measure::Stats;

constexpr Cycles kMs = sim::kCpuHz / 1000;

Stats idle(const Board& booted) {
  Board board = booted;
  ExecutionRecorder recorder;
  recorder.attach(board);
  board.run_for(1000 * kMs);
  recorder.detach();
  return sim::measure::stats(recorder);
}

// The three knobs each turned one detent at a time, in both senses, at seeded intervals of 10 to
// 40 ms, for a second.
Stats knobs(const Board& booted, std::mt19937_64& random) {
  Board board = booted;
  ExecutionRecorder recorder;
  recorder.attach(board);
  std::uniform_int_distribution<int> knob(0, 2);
  std::uniform_int_distribution<int> sense(0, 1);
  std::uniform_int_distribution<Cycles> gap(10 * kMs, 40 * kMs);
  std::uniform_int_distribution<Cycles> phase_gap(1 * kMs, 4 * kMs);
  const Cycles end = board.now() + 1000 * kMs;
  while (board.now() < end) {
    const int enc = knob(random);
    const int dir = sense(random) != 0 ? 1 : -1;
    for (int s = 0; s < Board::encoder_steps_per_detent(enc); ++s) {
      board.encoder_step(enc, dir);
      recorder.knob_step(enc, board.now());
      board.run_for(phase_gap(random));
    }
    board.run_for(gap(random));
  }
  recorder.detach();
  return sim::measure::stats(recorder);
}

std::vector<std::uint8_t> random_line(std::mt19937_64& random, std::string& shown) {
  std::uniform_int_distribution<int> length(1, 40);
  std::uniform_int_distribution<int> letter('A', 'Z');
  std::vector<std::uint8_t> bytes;
  const int n = length(random);
  shown.clear();
  for (int i = 0; i < n; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(letter(random)));
    if (i < 20) {
      shown.push_back(static_cast<char>(bytes.back()));
    }
  }
  bytes.push_back('\r');
  return bytes;
}

// Lines of seeded lengths, each sent 5 to 30 ms after the one before it stands on the display.
Stats lines(const Board& booted, std::mt19937_64& random) {
  Board board = booted;
  ExecutionRecorder recorder;
  recorder.attach(board);
  std::uniform_int_distribution<Cycles> gap(5 * kMs, 30 * kMs);
  for (int i = 0; i < 40; ++i) {
    std::string shown;
    const std::vector<std::uint8_t> bytes = random_line(random, shown);
    const Cycles end = board.serial_send(bytes);
    recorder.line_sent(end, shown);
    board.run_until(end + 30 * kMs);
    board.run_for(gap(random));
  }
  recorder.detach();
  return sim::measure::stats(recorder);
}

// A full stream: lines back to back at 115200 bit/s for a second.
Stats stream(const Board& booted, std::mt19937_64& random) {
  Board board = booted;
  ExecutionRecorder recorder;
  recorder.attach(board);
  const Cycles end = board.now() + 1000 * kMs;
  std::vector<std::uint8_t> all;
  while (true) {
    std::string shown;
    const std::vector<std::uint8_t> bytes = random_line(random, shown);
    all.insert(all.end(), bytes.begin(), bytes.end());
    if (static_cast<double>(all.size()) * 10 / 115200.0 > 1.0) {
      break;
    }
  }
  board.serial_send(all);
  board.run_until(end);
  recorder.detach();
  return sim::measure::stats(recorder);
}

void row(const char* name, const Spread& s, bool ms) {
  if (s.count == 0) {
    std::printf("  %-46s %10s\n", name, "none seen");
  } else if (ms) {
    const auto m = [](std::uint64_t c) { return 1e3 * sim::seconds_from_cycles(c); };
    std::printf("  %-46s %7.2f ms %7.2f ms %7.2f ms %7zu\n", name, m(s.min), m(s.median), m(s.max),
                s.count);
  } else {
    std::printf("  %-46s %10llu %10llu %10llu %7zu\n", name, static_cast<unsigned long long>(s.min),
                static_cast<unsigned long long>(s.median), static_cast<unsigned long long>(s.max),
                s.count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : TRIVANE_FIRMWARE_ELF;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 1;
  try {
    Board booted(image);
    booted.run_until(3200 * kMs);  // past the start-up screen and the first drawing
    std::mt19937_64 random(seed);
    const Stats quiet = idle(booted);
    const Stats turning = knobs(booted, random);
    const Stats sent = lines(booted, random);
    const Stats full = stream(booted, random);

    std::printf("firmware figures on the board (cycles of the 24 MHz clock; seed %llu)\n",
                static_cast<unsigned long long>(seed));
    std::printf("  %-46s %10s %10s %10s %7s\n", "", "min", "median", "max", "count");
    row("SysTick: tick to thread mode (1 s idle)", quiet.systick, false);
    row("receive handler per character (full stream)", full.receive, false);
    row("main loop pass, idle", quiet.idle_pass, false);
    row("main loop pass, scan due", quiet.scan_pass, false);
    row("main loop pass, drawing a row (knobs)", turning.display_pass, false);
    row("knob phase step to its row visible", turning.knob_to_row, true);
    row("line's last stop bit to the line visible", sent.line_to_visible, true);
    // The worst of all runs, each figure from stats() as trivane-sim --stats prints it.
    Stats all;
    all.worst_case_stack = sim::measure::worst_case_stack(image);
    for (const Stats* s : {&quiet, &turning, &sent, &full}) {
      if (s->worst_latency_exception != 0 && s->worst_latency >= all.worst_latency) {
        all.worst_latency = s->worst_latency;
        all.worst_latency_exception = s->worst_latency_exception;
      }
      all.deepest_stack = std::max(all.deepest_stack, s->deepest_stack);
    }
    std::printf("  %-46s %10llu cycles (%s; %s)\n", "worst interrupt latency (all runs)",
                static_cast<unsigned long long>(all.worst_latency),
                sim::measure::exception_name(all.worst_latency_exception).c_str(),
                sim::measure::kLatencyDefinition);
    const auto load = [](const Stats& s) { return s.load ? 100.0 * *s.load : 0.0; };
    std::printf("  %-46s %9.2f %% idle, %.2f %% three knobs turning, %.2f %% full serial stream\n",
                "CPU load outside the idle passes", load(quiet), load(turning), load(full));
    std::printf("  %-46s %s\n", "stack high-water mark (all runs)",
                sim::measure::stack_figure(all, 10).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "firmware_figures: %s\n", e.what());
    return 1;
  }
  return 0;
}
