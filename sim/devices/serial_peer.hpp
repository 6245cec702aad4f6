#pragma once
// The far end of the RX line: a sender of asynchronous frames (start bit 0, 5 to 8 data bits LSB
// first, an optional parity bit, 1 or 2 stop bits 1; 8N1 unless set otherwise), idle high, at a
// chosen bit rate. Everything sent is queued: a transmission starts when the line has finished
// what was queued before, or now when it is idle.
//
// Edge times come from exact arithmetic: within one run of back-to-back transmissions at one
// rate each edge is start + n * (cycles per bit), rounded to a cycle once per edge, so long
// streams do not drift; a change of framing keeps the run going.
//
// Its state is plain data a snapshot copies by assignment (the scheduled event lives in the
// scheduler, the queued edges here); the scheduler and listener it is wired to stay (Kept).

#include <cstdint>
#include <deque>
#include <vector>

#include "devices/listener.hpp"
#include "devices/serial_framing.hpp"
#include "time/kept.hpp"
#include "time/scheduler.hpp"

namespace sim {

class SerialPeer : public EventTarget {
 public:
  static constexpr double kDefaultBitRate = 115200.0;
  // The start "bit" of send_error(): a low glitch this many bit times wide (under half a bit).
  static constexpr double kErrorGlitchBits = 0.25;

  // Binds `event_slot` of the scheduler to this peer.
  SerialPeer(Scheduler* scheduler, std::uint32_t event_slot);
  SerialPeer(const SerialPeer&) = default;
  SerialPeer& operator=(const SerialPeer&) = default;
  // The one model told when the line changes (may be null); wired once by the owner.
  void set_listener(OutputListener* listener) { listener_ = listener; }

  // Bit rate of what is queued from now on. Throws std::invalid_argument unless it is a finite
  // rate from 1 bit/s up to the clock rate.
  void set_bit_rate(double bit_rate);
  double bit_rate() const { return bit_rate_; }
  // Framing of what is queued from now on. Throws std::invalid_argument unless it is valid().
  void set_framing(const SerialFraming& framing);
  const SerialFraming& framing() const { return framing_; }

  // Queues frames back to back; answers the time the last stop bit ends. Of each byte the low
  // data bits go out.
  Cycles send(const std::vector<std::uint8_t>& bytes);
  // A frame whose start bit is a low glitch shorter than half a bit, data and stop bits high,
  // then a frame of idle line: the receiver sees a start-bit framing error. Answers the end.
  Cycles send_error();
  // The line low for `duration`; answers the end.
  Cycles send_break(Cycles duration);
  // Random short low glitches (1 cycle to a quarter bit wide) over `duration`, seeded so a run
  // repeats; the line is high again at the end, which it answers.
  Cycles send_noise(Cycles duration, std::uint64_t seed);

  // The end of the last queued transmission (at or before now once the line is idle).
  Cycles idle_at() const;
  bool level() const { return level_; }

  void on_event(std::uint32_t kind) override;

 private:
  struct Edge {
    Cycles at;
    bool level;
  };

  // Makes the run of frames start now when idle, else continue at the exact end of the queue.
  void begin();
  // Time of the edge `bits` bit times after the run's start.
  Cycles bit_edge(double bits) const;
  // Ends the run: what is queued next starts at `end` (a break or noise ends on a cycle).
  void close_run(Cycles end);
  void push(Cycles at, bool level);
  void schedule_next();

  Kept<Scheduler*> scheduler_;
  Kept<OutputListener*> listener_ = nullptr;
  std::uint32_t slot_;
  double bit_rate_ = kDefaultBitRate;
  SerialFraming framing_;
  bool level_ = true;
  std::deque<Edge> edges_;  // pending level changes, in time order
  Cycles end_ = 0;          // end of the queue, rounded to a cycle
  // The present run of back-to-back frames: its exact start (cycles), the bits queued in it and
  // its bit time. A run is open while frames at one rate follow each other.
  double run_start_ = 0.0;
  std::uint64_t run_bits_ = 0;
  double run_cycles_per_bit_ = 0.0;
  bool run_open_ = false;
};

}  // namespace sim
