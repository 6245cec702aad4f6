#include "devices/encoders.hpp"

#include <stdexcept>
#include <string>

namespace sim {
namespace {

constexpr int kContactA = 0;
constexpr int kContactB = 1;
constexpr int kPhases = 4;
// Bounce toggles come at random gaps of up to this fraction of the bounce time.
constexpr Cycles kGapDivisor = 4;

}  // namespace

EncoderBank::EncoderBank(Scheduler* scheduler, std::uint32_t event_slot)
    : scheduler_(scheduler), slot_(event_slot) {
  if (scheduler_ != nullptr) {
    scheduler_->bind(slot_, this);
  }
}

void EncoderBank::check_knob(int enc) {
  if (enc < 0 || enc >= kKnobs) {
    throw std::out_of_range("encoder " + std::to_string(enc) + " (knobs are 0 to 2)");
  }
}

bool EncoderBank::contact_closed_at(int phase, int contact) {
  // (A,B) read 00, 01, 11, 10 in phases 0-3; a closed contact reads 0.
  return contact == kContactA ? (phase == 0 || phase == 1) : (phase == 0 || phase == 3);
}

int EncoderBank::steps_per_detent(int enc) {
  check_knob(enc);
  return enc == 0 ? 4 : 2;
}

int EncoderBank::phase(int enc) const {
  check_knob(enc);
  return knobs_[static_cast<std::size_t>(enc)].phase;
}

std::int64_t EncoderBank::turned(int enc) const {
  check_knob(enc);
  return knobs_[static_cast<std::size_t>(enc)].turned;
}

Cycles EncoderBank::bounce(int enc) const {
  check_knob(enc);
  return knobs_[static_cast<std::size_t>(enc)].bounce_max;
}

EncoderBank::Stuck EncoderBank::stuck(int enc, int contact) const {
  check_knob(enc);
  if (contact != kContactA && contact != kContactB) {
    throw std::out_of_range("contact " + std::to_string(contact) + " (0 = A, 1 = B)");
  }
  return knobs_[static_cast<std::size_t>(enc)].stuck[static_cast<std::size_t>(contact)];
}

std::uint64_t EncoderBank::next_random(Knob& knob) {
  // splitmix64: small, seedable, and the same on every host.
  std::uint64_t z = (knob.rng += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void EncoderBank::step(int enc, int dir) {
  check_knob(enc);
  if (dir != 1 && dir != -1) {
    throw std::out_of_range("encoder step direction " + std::to_string(dir) +
                            " (+1 clockwise, -1 counter-clockwise)");
  }
  Knob& knob = knobs_[static_cast<std::size_t>(enc)];
  // Clockwise runs the phase down.
  knob.phase = (knob.phase - dir + kPhases) % kPhases;
  knob.turned += dir;
  for (int c = 0; c < 2; ++c) {
    Contact& contact = knob.contacts[static_cast<std::size_t>(c)];
    const bool target = contact_closed_at(knob.phase, c);
    if (target == contact.target) {
      continue;
    }
    contact.target = target;
    const bool changed = contact.closed != target;
    contact.closed = target;  // the first edge of the change comes at once
    if (knob.bounce_max == 0) {
      contact.bouncing = false;
      scheduler_->cancel(slot_, static_cast<std::uint32_t>(enc * 2 + c));
    } else {
      contact.bouncing = true;
      contact.settle_at = scheduler_->now() + 1 + next_random(knob) % knob.bounce_max;
      schedule_toggle(enc, c);
    }
    if (changed) {
      notify();
    }
  }
}

void EncoderBank::set_bounce(int enc, Cycles max, std::uint64_t seed) {
  check_knob(enc);
  Knob& knob = knobs_[static_cast<std::size_t>(enc)];
  knob.bounce_max = max;
  knob.rng = seed;
  if (max != 0) {
    return;
  }
  // Bounce off: contacts still chattering settle now.
  for (int c = 0; c < 2; ++c) {
    Contact& contact = knob.contacts[static_cast<std::size_t>(c)];
    if (!contact.bouncing) {
      continue;
    }
    contact.bouncing = false;
    scheduler_->cancel(slot_, static_cast<std::uint32_t>(enc * 2 + c));
    if (contact.closed != contact.target) {
      contact.closed = contact.target;
      notify();
    }
  }
}

void EncoderBank::schedule_toggle(int enc, int c) {
  Knob& knob = knobs_[static_cast<std::size_t>(enc)];
  const Contact& contact = knob.contacts[static_cast<std::size_t>(c)];
  const Cycles max_gap = knob.bounce_max / kGapDivisor > 0 ? knob.bounce_max / kGapDivisor : 1;
  Cycles at = scheduler_->now() + 1 + next_random(knob) % max_gap;
  if (at > contact.settle_at) {
    at = contact.settle_at;
  }
  scheduler_->schedule(slot_, static_cast<std::uint32_t>(enc * 2 + c), at);
}

void EncoderBank::on_event(std::uint32_t kind) {
  if (kind >= 2 * kKnobs) {
    return;
  }
  const int enc = static_cast<int>(kind / 2);
  const int c = static_cast<int>(kind % 2);
  Contact& contact = knobs_[static_cast<std::size_t>(enc)].contacts[static_cast<std::size_t>(c)];
  if (!contact.bouncing) {
    return;
  }
  bool changed = false;
  if (scheduler_->now() >= contact.settle_at) {
    contact.bouncing = false;
    changed = contact.closed != contact.target;
    contact.closed = contact.target;
  } else {
    contact.closed = !contact.closed;
    changed = true;
    schedule_toggle(enc, c);
  }
  if (changed) {
    notify();
  }
}

void EncoderBank::set_stuck(int enc, int contact, Stuck stuck) {
  check_knob(enc);
  if (contact != kContactA && contact != kContactB) {
    throw std::out_of_range("contact " + std::to_string(contact) + " (0 = A, 1 = B)");
  }
  const bool before = closed(enc, contact);
  knobs_[static_cast<std::size_t>(enc)].stuck[static_cast<std::size_t>(contact)] = stuck;
  if (closed(enc, contact) != before) {
    notify();
  }
}

bool EncoderBank::closed(int enc, int contact) const {
  const Knob& knob = knobs_[static_cast<std::size_t>(enc)];
  const auto c = static_cast<std::size_t>(contact);
  if (knob.stuck[c] != Stuck::kFree) {
    return knob.stuck[c] == Stuck::kClosed;
  }
  return knob.contacts[c].closed;
}

bool EncoderBank::a_closed(int enc) const {
  check_knob(enc);
  return closed(enc, kContactA);
}

bool EncoderBank::b_closed(int enc) const {
  check_knob(enc);
  return closed(enc, kContactB);
}

bool EncoderBank::a_low(std::uint8_t select_levels) const {
  // Through its diode a closed contact pulls the input down only while its knob's common
  // (select line) is low.
  for (int enc = 0; enc < kKnobs; ++enc) {
    if (((select_levels >> enc) & 1) == 0 && a_closed(enc)) {
      return true;
    }
  }
  return false;
}

bool EncoderBank::b_low(std::uint8_t select_levels) const {
  for (int enc = 0; enc < kKnobs; ++enc) {
    if (((select_levels >> enc) & 1) == 0 && b_closed(enc)) {
      return true;
    }
  }
  return false;
}

void EncoderBank::notify() {
  if (listener_ != nullptr) {
    listener_->outputs_changed();
  }
}

}  // namespace sim
