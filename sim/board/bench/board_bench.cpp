// Speed of the virtual board: how many times faster than real time it runs the firmware image
// and the probe program, what a snapshot costs, and the cost of the register reads the firmware
// busy-polls.
//
//   build/host/sim/board/board_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <filesystem>

#include "board/board.hpp"
#include "chip/gpio.hpp"
#include "chip/memory_map.hpp"
#include "chip/scb_uart.hpp"

namespace sim {
namespace {

constexpr Cycles kSlice = kCpuHz / 100;  // 10 ms of virtual time per iteration

void run_image(benchmark::State& state, const char* path, Cycles warm_up) {
  if (!std::filesystem::exists(path)) {
    state.SkipWithError((std::string(path) + " is not built").c_str());
    return;
  }
  Board board(path);
  board.run_for(warm_up);
  Cycles virtual_cycles = 0;
  for ([[maybe_unused]] auto _ : state) {
    board.run_for(kSlice);
    virtual_cycles += kSlice;
  }
  // Virtual seconds per wall second: the factor by which the board outruns the chip.
  state.counters["x_realtime"] =
      benchmark::Counter(seconds_from_cycles(virtual_cycles), benchmark::Counter::kIsRate);
  state.counters["misuses"] = static_cast<double>(board.diagnostics().misuse_count());
}

// The firmware past its 3 s start-up screen, in its main loop with 1 ms ticks.
void BM_FirmwareMainLoop(benchmark::State& state) {
  run_image(state, TRIVANE_FIRMWARE_ELF, 3 * kCpuHz + kCpuHz / 2);
}
BENCHMARK(BM_FirmwareMainLoop)->Unit(benchmark::kMillisecond);

// The firmware receiving a line every 10 ms and its knob turning.
void BM_FirmwareWithInput(benchmark::State& state) {
  if (!std::filesystem::exists(TRIVANE_FIRMWARE_ELF)) {
    state.SkipWithError("firmware image is not built");
    return;
  }
  Board board(TRIVANE_FIRMWARE_ELF);
  board.run_for(3 * kCpuHz + kCpuHz / 2);
  Cycles virtual_cycles = 0;
  for ([[maybe_unused]] auto _ : state) {
    board.serial_send({'l', 'i', 'n', 'e', '\r'});
    board.encoder_step(1, 1);
    board.run_for(kSlice);
    virtual_cycles += kSlice;
  }
  state.counters["x_realtime"] =
      benchmark::Counter(seconds_from_cycles(virtual_cycles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirmwareWithInput)->Unit(benchmark::kMillisecond);

// The probe: a tight loop of GPIO reads and writes with SysTick at 10 kHz.
void BM_ProbeLoop(benchmark::State& state) { run_image(state, TRIVANE_PROBE_ELF, kCpuHz / 1000); }
BENCHMARK(BM_ProbeLoop)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  if (!std::filesystem::exists(TRIVANE_FIRMWARE_ELF)) {
    state.SkipWithError("firmware image is not built");
    return;
  }
  Board board(TRIVANE_FIRMWARE_ELF);
  board.run_for(kCpuHz / 10);
  for ([[maybe_unused]] auto _ : state) {
    Board copy(board);
    benchmark::DoNotOptimize(copy);  // the copy itself is what is measured
  }
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

// The registers the firmware polls, read through the models as the bus reads them.
void BM_GpioPsRead(benchmark::State& state) {
  Diagnostics diag;
  Gpio gpio(chip::kGpioBase, &diag, nullptr, UartPins{4, 0, 1, 9});
  gpio.reset();
  gpio.write(2 * Gpio::kPortStride + Gpio::kPc, 0x25B6, 4);
  std::uint32_t sum = 0;
  for ([[maybe_unused]] auto _ : state) {
    sum += gpio.read(2 * Gpio::kPortStride + Gpio::kPs, 4);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_GpioPsRead);

void BM_GpioDrWrite(benchmark::State& state) {
  Diagnostics diag;
  Gpio gpio(chip::kGpioBase, &diag, nullptr, UartPins{4, 0, 1, 9});
  gpio.reset();
  gpio.write(1 * Gpio::kPortStride + Gpio::kPc, 0x1B6DB6, 4);
  std::uint32_t v = 0;
  for ([[maybe_unused]] auto _ : state) {
    gpio.write(1 * Gpio::kPortStride + Gpio::kDr, (v++ & 0x10), 4);  // toggles E
  }
}
BENCHMARK(BM_GpioDrWrite);

void BM_ScbMaskedRead(benchmark::State& state) {
  Scheduler sched;
  Diagnostics diag;
  ClockDividers clocks(chip::kClockDividersBase, &sched, &diag);
  ScbUart scb(chip::kScb0Base, &sched, 8, &diag, IrqLine{}, &clocks);
  std::uint32_t sum = 0;
  for ([[maybe_unused]] auto _ : state) {
    sum += scb.read(ScbUart::kIntrRxMasked, 4);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ScbMaskedRead);

}  // namespace
}  // namespace sim

BENCHMARK_MAIN();
