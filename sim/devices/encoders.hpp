#pragma once
// The three rotary encoders of the board with their diode-coupled contacts. Each knob's common
// contact is its active-low select line (P2.0-P2.2); its A and B contacts reach the shared inputs
// P2.3 / P2.4 through diodes, so only a selected knob can pull an input low, and a closed contact
// pulls it low. The chip side resolves the pull-ups; this model only answers whether A or B is
// pulled low.
//
// Phases and contacts: phase 0 = A and B closed (reads 00), 1 = (A,B) reads 01, 2 = 11, 3 = 10.
// Knobs rest at phase 0. Clockwise steps the phase down (p -> p - 1 mod 4). Knob 0 has a detent
// every 4 phase steps, knobs 1 and 2 every 2.
//
// Optional contact bounce: after each phase change the contact that changes chatters (seeded
// random toggles) for a random time of up to the set maximum, then settles. A step while a
// contact still bounces moves its target; it settles on the latest.
//
// Its state is plain data a snapshot copies by assignment (the pending bounce events live in the
// scheduler, the generator state here); the scheduler and listener it is wired to stay (Kept).

#include <array>
#include <cstdint>

#include "devices/listener.hpp"
#include "time/kept.hpp"
#include "time/scheduler.hpp"

namespace sim {

class EncoderBank : public EventTarget {
 public:
  static constexpr int kKnobs = 3;

  // Binds `event_slot` of the scheduler to this bank.
  EncoderBank(Scheduler* scheduler, std::uint32_t event_slot);
  EncoderBank(const EncoderBank&) = default;
  EncoderBank& operator=(const EncoderBank&) = default;
  // The one model told when a contact changes (may be null); wired once by the owner.
  void set_listener(OutputListener* listener) { listener_ = listener; }

  // One phase step now: +1 clockwise (p -> p - 1 mod 4), -1 the other way.
  // Throws std::out_of_range for a knob outside 0-2 or a direction other than +1 / -1.
  void step(int enc, int dir);
  int phase(int enc) const;
  // Net phase steps knob `enc` was turned since power-on, clockwise positive: where its shaft
  // stands (a view's knob pointer shows it).
  std::int64_t turned(int enc) const;
  static int steps_per_detent(int enc);
  // Contacts chatter for up to `max` after each later phase change; 0 turns bounce off.
  void set_bounce(int enc, Cycles max, std::uint64_t seed);
  Cycles bounce(int enc) const;

  // A stuck contact (an injected fault): contact 0 = A, 1 = B held closed (reads low) or open
  // (reads high) whatever the knob does, bounce included; kFree frees it again.
  enum class Stuck : std::int8_t { kFree = -1, kClosed = 0, kOpen = 1 };
  // Throws std::out_of_range for a knob outside 0-2 or a contact other than 0 / 1.
  void set_stuck(int enc, int contact, Stuck stuck);
  Stuck stuck(int enc, int contact) const;

  // Whether A / B are pulled low, given the select line levels (bit n = line n; 0 selects).
  bool a_low(std::uint8_t select_levels) const;
  bool b_low(std::uint8_t select_levels) const;
  // Whether knob enc's A / B contact is closed at this moment (bounce included).
  bool a_closed(int enc) const;
  bool b_closed(int enc) const;

  void on_event(std::uint32_t kind) override;

 private:
  // One contact of one knob; event kind = knob * 2 + contact (0 = A, 1 = B).
  struct Contact {
    bool closed = true;
    bool target = true;
    Cycles settle_at = 0;
    bool bouncing = false;
  };
  struct Knob {
    int phase = 0;
    std::int64_t turned = 0;
    Cycles bounce_max = 0;
    std::uint64_t rng = 0;
    std::array<Contact, 2> contacts{};
    std::array<Stuck, 2> stuck{Stuck::kFree, Stuck::kFree};
  };
  bool closed(int enc, int contact) const;

  static void check_knob(int enc);
  static bool contact_closed_at(int phase, int contact);
  std::uint64_t next_random(Knob& knob);
  void schedule_toggle(int enc, int contact);
  void notify();

  Kept<Scheduler*> scheduler_;
  Kept<OutputListener*> listener_ = nullptr;
  std::uint32_t slot_;
  std::array<Knob, kKnobs> knobs_{};
};

}  // namespace sim
