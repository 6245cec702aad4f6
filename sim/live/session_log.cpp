#include "live/session_log.hpp"

#include <algorithm>

namespace sim::live {

void SessionLog::knob_step(Cycles at, int encoder, int direction, Cycles every) {
  actions_.push_back(Action{Action::Kind::kStep, static_cast<std::int8_t>(encoder),
                            static_cast<std::int8_t>(direction), at, every, 0});
}

void SessionLog::serial(Cycles at, double bit_rate, const std::vector<std::uint8_t>& bytes,
                        const SerialFraming& framing) {
  actions_.push_back(Action{Action::Kind::kSerial, 0, 0, at, 0, serial_.size()});
  serial_.push_back(Serial{bit_rate, framing, bytes});
}

void SessionLog::expect_screen(Cycles at, const std::array<std::string, 4>& rows) {
  actions_.push_back(Action{Action::Kind::kExpect, 0, 0, at, 0, expects_.size()});
  expects_.push_back(rows);
}

void SessionLog::cut(Cycles from) {
  // Actions come in time order.
  const auto first = std::lower_bound(actions_.begin(), actions_.end(), from,
                                      [](const Action& a, Cycles t) { return a.at < t; });
  for (auto it = first; it != actions_.end(); ++it) {
    if (it->kind == Action::Kind::kSerial) {
      serial_.resize(std::min(serial_.size(), it->payload));
    } else if (it->kind == Action::Kind::kExpect) {
      expects_.resize(std::min(expects_.size(), it->payload));
    }
  }
  actions_.erase(first, actions_.end());
}

scenario::SessionRecorder SessionLog::script(const std::string& origin, Cycles end) const {
  scenario::SessionRecorder recorder(origin);
  for (const Action& a : actions_) {
    switch (a.kind) {
      case Action::Kind::kStep:
        recorder.knob_step(a.at, a.encoder, a.direction, a.every);
        break;
      case Action::Kind::kSerial: {
        const Serial& s = serial_[a.payload];
        recorder.serial(a.at, s.bit_rate, s.bytes, s.framing);
        break;
      }
      case Action::Kind::kExpect:
        recorder.expect_screen(a.at, expects_[a.payload]);
        break;
    }
  }
  // A board gone back in time ends it where the actions end.
  recorder.end(actions_.empty() ? end : std::max(end, actions_.back().at));
  return recorder;
}

}  // namespace sim::live
