#include "web/analyzer.hpp"

#include <algorithm>
#include <cstdio>

namespace sim::web {
namespace {

constexpr unsigned bit_of(Pin pin) { return static_cast<unsigned>(pin); }

// The quadrature phase of contact levels (A, B): 00 -> 0, 01 -> 1, 11 -> 2, 10 -> 3.
int phase_of(bool a, bool b) { return a ? (b ? 2 : 3) : (b ? 1 : 0); }

std::string hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
  return text;
}

std::string describe_serial(std::uint32_t value, bool framing_ok, bool parity_ok) {
  std::string text;
  if (value >= 0x20 && value < 0x7F) {
    text = std::string("'") + static_cast<char>(value) + "' ";
  } else if (value == '\r') {
    text = "CR ";
  } else if (value == '\n') {
    text = "LF ";
  }
  text += hex2(value);
  if (!parity_ok) {
    text += " parity error";
  }
  if (!framing_ok) {
    text += " framing error";
  }
  return text;
}

}  // namespace

const char* lane_name(Annotation::Lane lane) {
  switch (lane) {
    case Annotation::Lane::kSerial:
      return "serial";
    case Annotation::Lane::kDisplay:
      return "display";
    case Annotation::Lane::kKnobs:
      return "knobs";
  }
  return "";
}

std::string describe_display(std::uint8_t value, bool rs, bool read) {
  if (read) {
    if (rs) {
      return "read data " + hex2(value);
    }
    return std::string("read BF=") + ((value & 0x80) != 0 ? "1" : "0") +
           " AC=" + hex2(value & 0x7F);
  }
  if (rs) {
    if (value >= 0x20 && value < 0x7F) {
      return std::string("'") + static_cast<char>(value) + "'";
    }
    return "char " + hex2(value);
  }
  if ((value & 0x80) != 0) {
    return "DDRAM " + hex2(value & 0x7F);
  }
  if ((value & 0x40) != 0) {
    return "CGRAM " + hex2(value & 0x3F);
  }
  if ((value & 0x20) != 0) {
    return std::string("function set ") + ((value & 0x10) != 0 ? "8-bit" : "4-bit") +
           ((value & 0x08) != 0 ? " 2 lines" : " 1 line") + ((value & 0x04) != 0 ? " 5x10" : "");
  }
  if ((value & 0x10) != 0) {
    return std::string((value & 0x08) != 0 ? "shift display " : "move cursor ") +
           ((value & 0x04) != 0 ? "right" : "left");
  }
  if ((value & 0x08) != 0) {
    return std::string("display ") + ((value & 0x04) != 0 ? "on" : "off") +
           ((value & 0x02) != 0 ? " cursor" : "") + ((value & 0x01) != 0 ? " blink" : "");
  }
  if ((value & 0x04) != 0) {
    return std::string("entry ") + ((value & 0x02) != 0 ? "increment" : "decrement") +
           ((value & 0x01) != 0 ? " shift" : "");
  }
  if ((value & 0x02) != 0) {
    return "home";
  }
  if (value == 0x01) {
    return "clear";
  }
  return "command 0x00";
}

Analyzer::Analyzer(const Board& board) { restart(board); }

void Analyzer::restart(const Board& board) {
  levels_ = 0;
  for (int p = 0; p < kPins; ++p) {
    if (board.pin_level(static_cast<Pin>(p))) {
      levels_ |= 1u << static_cast<unsigned>(p);
    }
  }
  in_frame_ = false;
  four_bit_ = false;
  second_nibble_ = false;
  for (int k = 0; k < 3; ++k) {
    knob_phase_[static_cast<std::size_t>(k)] = board.encoder_phase(k);
  }
  levels_since_ = board.now();
  checkpoints_.push(checkpoint());  // going back to here starts from this state
}

void Analyzer::rewind(const Board& board) {
  const Cycles now = board.now();
  // Changes at the board's time itself may be of the step it has not made yet: dropped too, and
  // made again below for a pin whose level says the board made it.
  while (!changes_.empty() && changes_.newest().at >= now) {
    levels_ ^= 1u << changes_.newest().pin;
    changes_.pop_newest();
  }
  const std::uint64_t kept = changes_.head();
  while (!checkpoints_.empty() && checkpoints_.newest().seq > kept) {
    checkpoints_.pop_newest();
  }
  if (!checkpoints_.empty() && checkpoints_.newest().seq >= changes_.tail()) {
    // The decoders as they were, given the changes held since: they make the same annotations
    // again, and those samples of the serial line that came before `now`.
    const Checkpoint c = checkpoints_.newest();
    while (annotations_.head() > std::max(c.annotations, annotations_.tail())) {
      annotations_.pop_newest();
    }
    resume(c);
    for (std::uint64_t seq = c.seq; seq < kept; ++seq) {
      const PinChange change = changes_.at(seq);
      decode(static_cast<Pin>(change.pin), change.level, change.at);
    }
    serial_sample_to(now);
  } else {
    // The ring has dropped the changes since the last checkpoint before: the decoders start
    // over, in the display's interface width.
    while (!annotations_.empty() && annotations_.newest().end >= now) {
      annotations_.pop_newest();
    }
    const bool four_bit = four_bit_;
    const std::uint32_t levels = levels_;
    restart(board);
    levels_ = levels;
    four_bit_ = four_bit;
  }
  for (int p = 0; p < kPins; ++p) {
    pin_changed(static_cast<Pin>(p), board.pin_level(static_cast<Pin>(p)), now);
  }
}

Analyzer::Checkpoint Analyzer::checkpoint() const {
  return Checkpoint{changes_.head(), annotations_.head(), levels_,      bit_cycles_, framing_,
                    in_frame_,       frame_start_,        bit_,         shift_,      parity_ok_,
                    four_bit_,       second_nibble_,      high_nibble_, byte_begin_, strobe_rise_,
                    knob_phase_,     levels_since_};
}

void Analyzer::resume(const Checkpoint& c) {
  levels_ = c.levels;
  bit_cycles_ = c.bit_cycles;
  framing_ = c.framing;
  in_frame_ = c.in_frame;
  frame_start_ = c.frame_start;
  bit_ = c.bit;
  shift_ = c.shift;
  parity_ok_ = c.parity_ok;
  four_bit_ = c.four_bit;
  second_nibble_ = c.second_nibble;
  high_nibble_ = c.high_nibble;
  byte_begin_ = c.byte_begin;
  strobe_rise_ = c.strobe_rise;
  knob_phase_ = c.knob_phase;
  levels_since_ = c.levels_since;
}

void Analyzer::set_serial_line(double bits_per_second, const SerialFraming& framing) {
  bit_cycles_ = static_cast<double>(kCpuHz) / bits_per_second;
  framing_ = framing;
}

void Analyzer::annotate(Cycles begin, Cycles end, Annotation::Lane lane, std::string text) {
  annotations_.push(Annotation{begin, end, lane, std::move(text)});
}

void Analyzer::pin_changed(Pin pin, bool new_level, Cycles at) {
  if (level(pin) == new_level) {
    return;  // not a change: every change held toggles its pin
  }
  decode(pin, new_level, at);
  changes_.push(PinChange{at, static_cast<std::uint8_t>(bit_of(pin)), new_level});
  if (changes_.head() % kCheckpointEvery == 0) {
    checkpoints_.push(checkpoint());
  }
}

void Analyzer::decode(Pin pin, bool new_level, Cycles at) {
  const unsigned bit = bit_of(pin);
  serial_sample_to(at);
  knobs_before(at);
  if (pin == Pin::kLcdE) {
    if (new_level) {
      strobe_rise_ = at;
    } else {
      display_strobe(at);  // the controller latches on the falling edge
    }
  }
  levels_ ^= 1u << bit;
  levels_since_ = at;
  if (pin == Pin::kRx) {
    serial_edge(new_level, at);
  }
}

void Analyzer::advance_to(Cycles now) { serial_sample_to(now + 1); }

void Analyzer::serial_sample_to(Cycles until) {
  // Samples each bit in its middle, with the level that held there (the one before `until`).
  const int data_end = 1 + framing_.data_bits;
  const int parity_bit = framing_.has_parity() ? data_end : -1;
  const int stop_bit = data_end + (framing_.has_parity() ? 1 : 0);
  while (in_frame_) {
    const auto sample_at = frame_start_ + static_cast<Cycles>((bit_ + 0.5) * bit_cycles_);
    if (sample_at >= until) {
      return;
    }
    const bool v = level(Pin::kRx);
    if (bit_ == 0) {
      if (v) {
        in_frame_ = false;  // a glitch shorter than half a bit: no start bit
        return;
      }
    } else if (bit_ < data_end) {
      shift_ |= (v ? 1u : 0u) << (bit_ - 1);
    } else if (bit_ == parity_bit) {
      parity_ok_ = v == framing_.parity_bit(static_cast<std::uint8_t>(shift_));
    } else if (bit_ == stop_bit) {
      in_frame_ = false;
      const auto end = frame_start_ + static_cast<Cycles>(framing_.bits() * bit_cycles_);
      annotate(frame_start_, end, Annotation::Lane::kSerial,
               describe_serial(shift_, v, parity_ok_));
      return;
    }
    ++bit_;
  }
}

void Analyzer::serial_edge(bool new_level, Cycles at) {
  if (!new_level && !in_frame_) {
    in_frame_ = true;
    frame_start_ = at;
    bit_ = 0;
    shift_ = 0;
    parity_ok_ = true;
  }
}

void Analyzer::display_strobe(Cycles at) {
  const bool rs = level(Pin::kLcdRs);
  const bool read = level(Pin::kLcdRw);
  const auto nibble =
      static_cast<std::uint8_t>((level(Pin::kLcdDb7) ? 8 : 0) | (level(Pin::kLcdDb6) ? 4 : 0) |
                                (level(Pin::kLcdDb5) ? 2 : 0) | (level(Pin::kLcdDb4) ? 1 : 0));
  if (!four_bit_) {
    // 8-bit interface: DB0-DB3 are not wired and read as 0.
    display_byte(static_cast<std::uint8_t>(nibble << 4), rs, read, strobe_rise_, at);
    return;
  }
  if (!second_nibble_) {
    high_nibble_ = nibble;
    byte_begin_ = strobe_rise_;
    second_nibble_ = true;
    return;
  }
  second_nibble_ = false;
  display_byte(static_cast<std::uint8_t>(high_nibble_ << 4 | nibble), rs, read, byte_begin_, at);
}

void Analyzer::display_byte(std::uint8_t value, bool rs, bool read, Cycles begin, Cycles end) {
  if (!rs && !read && (value & 0xE0) == 0x20) {
    // Function set: DL picks the interface width from the next transfer on.
    four_bit_ = (value & 0x10) == 0;
    second_nibble_ = false;
  }
  annotate(begin, end, Annotation::Lane::kDisplay, describe_display(value, rs, read));
}

void Analyzer::knobs_before(Cycles at) {
  // The levels since levels_since_ held for at least a cycle: with one knob selected (its select
  // line low), A and B are its contacts.
  if (at <= levels_since_) {
    return;
  }
  int selected = -1;
  const Pin selects[3] = {Pin::kSel0, Pin::kSel1, Pin::kSel2};
  for (int k = 0; k < 3; ++k) {
    if (!level(selects[k])) {
      if (selected >= 0) {
        return;  // several selected: the inputs mix their contacts
      }
      selected = k;
    }
  }
  if (selected < 0) {
    return;
  }
  int& seen = knob_phase_[static_cast<std::size_t>(selected)];
  const int phase = phase_of(level(Pin::kEncA), level(Pin::kEncB));
  if (seen >= 0 && phase != seen) {
    const int d = (phase - seen + 4) % 4;
    // Clockwise runs the phase down.
    const char* what = d == 3 ? " cw" : d == 1 ? " ccw" : " jumped two steps";
    annotate(levels_since_, at, Annotation::Lane::kKnobs,
             "knob " + std::to_string(selected) + what + " (phase " + std::to_string(phase) + ")");
  }
  seen = phase;
}

}  // namespace sim::web
