#pragma once
// Virtual time: one cycle counter of the 24 MHz system clock that every model schedules against.
//
// Events are plain data (target slot, kind, time), so copying a board copies its pending events;
// the board binds each model to its slot again after a copy. The core runs instructions until
// next_time() and then calls run_due(), so no model is asked anything between its events.

#include <cstdint>
#include <vector>

#include "time/kept.hpp"

namespace sim {

using Cycles = std::uint64_t;
inline constexpr Cycles kNever = ~Cycles{0};
inline constexpr Cycles kCpuHz = 24'000'000;
// Skipping of waits to the next event (the core's idle passes and delay loops, the receiver's
// whole frames) is on unless turned off: the one default of that setting.
inline constexpr bool kSkipWaitsByDefault = true;

// Converts between seconds and cycles of the system clock.
constexpr Cycles cycles_from_ns(std::uint64_t ns) { return ns * kCpuHz / 1'000'000'000; }
constexpr double seconds_from_cycles(Cycles c) { return static_cast<double>(c) / kCpuHz; }

// A model that receives its scheduled events.
class EventTarget {
 public:
  virtual void on_event(std::uint32_t kind) = 0;

 protected:
  ~EventTarget() = default;
};

class Scheduler {
 public:
  Cycles now() const { return now_; }
  void advance(Cycles n) { now_ += n; }
  void set_now(Cycles t) { now_ = t; }

  // Earliest pending event, or kNever.
  Cycles next_time() const { return next_; }

  void bind(std::uint32_t target, EventTarget* model) {
    if (target >= targets_.size()) {
      targets_.resize(target + 1, nullptr);
    }
    targets_[target] = model;
  }

  // Schedules (target, kind) at `at`, replacing a pending event of the same target and kind.
  void schedule(std::uint32_t target, std::uint32_t kind, Cycles at) {
    for (Event& e : events_) {
      if (e.target == target && e.kind == kind) {
        e.at = at;
        e.seq = seq_++;
        recompute_next();
        return;
      }
    }
    events_.push_back(Event{at, seq_++, target, kind});
    if (at < next_) {
      next_ = at;
    }
  }

  void cancel(std::uint32_t target, std::uint32_t kind) {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].target == target && events_[i].kind == kind) {
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(i));
        recompute_next();
        return;
      }
    }
  }

  bool pending(std::uint32_t target, std::uint32_t kind) const {
    for (const Event& e : events_) {
      if (e.target == target && e.kind == kind) {
        return true;
      }
    }
    return false;
  }

  // Runs every event due at or before now, earliest first; equal times in the order scheduled.
  // A handler may schedule further events, which run too when they are already due.
  void run_due() {
    while (!events_.empty() && next_ <= now_) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < events_.size(); ++i) {
        const Event& a = events_[i];
        const Event& b = events_[best];
        if (a.at < b.at || (a.at == b.at && a.seq < b.seq)) {
          best = i;
        }
      }
      const Event e = events_[best];
      events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(best));
      recompute_next();
      if (e.target < targets_.size() && targets_[e.target] != nullptr) {
        targets_[e.target]->on_event(e.kind);
      }
    }
  }

 private:
  struct Event {
    Cycles at;
    std::uint64_t seq;
    std::uint32_t target;
    std::uint32_t kind;
  };

  void recompute_next() {
    next_ = kNever;
    for (const Event& e : events_) {
      if (e.at < next_) {
        next_ = e.at;
      }
    }
  }

  Cycles now_ = 0;
  Cycles next_ = kNever;
  std::uint64_t seq_ = 0;
  std::vector<Event> events_;
  Kept<std::vector<EventTarget*>> targets_;  // wiring: bound once by each model
};

}  // namespace sim
