#include "stream.hpp"

#include <cmath>
#include <cstdio>
#include <optional>

#include "scenario/screen_text.hpp"

namespace trivane::serial_fuzz {
namespace {

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // From lo to hi, both included.
  int between(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  bool chance(double p) { return unit() < p; }

 private:
  std::uint64_t state_;
};

// Any byte 0 to 255, weighted towards what a line holds, with the edges well represented.
std::uint8_t random_byte(Random& r, double line_end_weight) {
  const double u = r.unit();
  if (u < line_end_weight) {
    return r.chance(0.5) ? 13 : 10;
  }
  const double v = r.unit();
  if (v < 0.55) {
    return static_cast<std::uint8_t>(r.between(0x20, 0x7E));
  }
  if (v < 0.75) {
    return static_cast<std::uint8_t>(r.between(0, 255));
  }
  if (v < 0.85) {
    return static_cast<std::uint8_t>(r.between(0x80, 0xFF));
  }
  if (v < 0.93) {
    int c = r.between(1, 31);
    return static_cast<std::uint8_t>(c == 10 || c == 13 ? 9 : c);
  }
  return 0;
}

sim::Cycles micros(int us) { return static_cast<sim::Cycles>(us) * kUs; }

// A rate within the receiver's tolerance: the standard rate, the receiver's own, or within 3 %.
double rate_within(Random& r) {
  const double u = r.unit();
  if (u < 0.4) {
    return 115200;
  }
  if (u < 0.7) {
    return 117647;
  }
  return std::round(kReceiverRate * (0.97 + 0.06 * r.unit()));
}

// A rate 7 % to 30 % off, either way.
double rate_beyond(Random& r) {
  const double off = 0.07 + 0.23 * r.unit();
  return std::round(kReceiverRate * (r.chance(0.5) ? 1.0 - off : 1.0 + off));
}

class Builder {
 public:
  Builder(std::uint64_t seed, const Screen& start) : r_(seed), screen_(start) { s_.seed = seed; }

  Stream build() {
    items().push_back(baud(rate_within(r_)));
    const int segments = r_.between(4, 14);
    for (int i = 0; i < segments; ++i) {
      const double u = r_.unit();
      if (u < 0.5) {
        spaced();
      } else if (u < 0.65) {
        held();
      } else if (u < 0.8) {
        burst();
      } else if (u < 0.9) {
        off_rate();
      } else {
        flush();
        gap(micros(r_.between(20'000, 300'000)));
        check_known("quiet gap");
      }
      ++s_.segments;
    }
    // Whatever part of a line is left ends, so the last check sees everything.
    byte(13);
    flush();
    if (pending_check_) {
      gap(kLineRest);
      check_known("last line");
    }
    return std::move(s_);
  }

 private:
  std::vector<Item>& items() { return s_.items; }

  static Item baud(double rate) {
    Item i;
    i.kind = Item::Kind::kBaud;
    i.rate = rate;
    return i;
  }
  void gap(sim::Cycles d) {
    Item i;
    i.kind = Item::Kind::kGap;
    i.duration = d;
    items().push_back(i);
  }
  void flush() {
    if (!pending_.empty()) {
      Item i;
      i.kind = Item::Kind::kSend;
      i.bytes = std::move(pending_);
      items().push_back(std::move(i));
      pending_.clear();
    }
  }
  void check(Item::Check kind, const std::string& what) {
    Item i;
    i.kind = Item::Kind::kCheck;
    i.check = kind;
    i.clean = ref_.count() == 0;
    i.what = what;
    if (kind == Item::Check::kExact) {
      i.expected = *screen_;
    }
    items().push_back(std::move(i));
    pending_check_ = false;
  }
  // The screen must be what the reference last showed, or what the board showed last time when
  // the reference lost track of it.
  void check_known(const std::string& what) {
    check(screen_ ? Item::Check::kExact : Item::Check::kSame, what);
  }

  // The reference takes one character; a completed line rests for the line step and is checked,
  // and so is an ignored line end, which must leave the display alone.
  void reference_takes(std::uint8_t c, bool is_line_end) {
    const std::optional<std::vector<std::uint8_t>> line = ref_.take(c);
    if (line) {
      flush();
      gap(kLineRest + micros(r_.between(0, 5000)));
      screen_ = screen_after_line(*line);
      ++s_.exact_lines;
      check(Item::Check::kExact, "line " + std::to_string(s_.exact_lines) + " of " +
                                     std::to_string(line->size()) + " characters");
    } else if (is_line_end) {
      flush();
      gap(kLineRest);
      check_known("a line end with nothing before it");
    } else {
      pending_check_ = true;
    }
  }
  void byte(std::uint8_t c) {
    pending_.push_back(c);
    ++s_.bytes;
    reference_takes(c, c == 13 || c == 10);
  }
  void error() {
    flush();
    Item i;
    i.kind = Item::Kind::kError;
    items().push_back(i);
    ++s_.errors;
  }
  // A line held low from a start edge: with one stop bit, which the receiver does not check, it
  // takes one character of eight 0 bits.
  void line_break(sim::Cycles d) {
    flush();
    Item i;
    i.kind = Item::Kind::kBreak;
    i.duration = d;
    items().push_back(i);
    gap(kMarkAfterBreak);
    ++s_.breaks;
  }

  void spaced() {
    items().push_back(baud(rate_within(r_)));
    const double u = r_.unit();
    const int length = u < 0.3    ? r_.between(1, 10)
                       : u < 0.55 ? r_.between(11, 30)
                       : u < 0.8  ? r_.between(35, 45)
                       : u < 0.9  ? 0
                                  : r_.between(46, 90);
    for (int n = 0; n < length; ++n) {
      const double e = r_.unit();
      if (e < 0.04) {
        error();
        reference_takes(0, false);
      } else if (e < 0.07) {
        line_break(micros(r_.between(100, 3000)));
        reference_takes(0, false);
      } else if (e < 0.12) {
        flush();
        gap(micros(r_.between(50, 3000)));
      } else if (e < 0.13) {
        flush();
        gap(micros(r_.between(20'000, 100'000)));
        check_known("a quiet gap in mid-line");
      } else {
        byte(random_byte(r_, 0.03));
      }
    }
    const double t = r_.unit();
    if (t < 0.3) {
      byte(13);
    } else if (t < 0.5) {
      byte(10);
    } else if (t < 0.7) {
      byte(13);
      byte(10);
    } else if (t < 0.8) {
      byte(10);
      byte(13);
    }
    flush();
  }

  // A line, and behind it characters that arrive while it waits.
  void held() {
    items().push_back(baud(rate_within(r_)));
    const int room = ReferenceReceiver::kLineMax - ref_.count();
    const int length = r_.between(ref_.count() == 0 ? 1 : 0, room);
    for (int n = 0; n < length; ++n) {
      const std::uint8_t c = random_byte(r_, 0.0);
      pending_.push_back(c == 13 || c == 10 ? 'x' : c);  // the line ends only at its end
    }
    pending_.push_back(r_.chance(0.5) ? 13 : 10);
    std::optional<std::vector<std::uint8_t>> line;
    for (const std::uint8_t c : pending_) {
      line = ref_.take(c);
    }
    std::vector<std::uint8_t> arrived;
    const int k = r_.between(1, 16);
    for (int n = 0; n < k; ++n) {
      arrived.push_back(random_byte(r_, 0.2));
    }
    pending_.insert(pending_.end(), arrived.begin(), arrived.end());
    s_.bytes += length + 1 + k;
    flush();
    gap(kQuiet);
    screen_ = screen_after_line(*line);
    ++s_.exact_lines;
    for (const std::vector<std::uint8_t>& l : ref_.take_held(arrived)) {
      screen_ = screen_after_line(l);
      ++s_.exact_lines;
    }
    ++s_.held;
    check(Item::Check::kExact, "held characters " + std::to_string(s_.held) + " (" +
                                   std::to_string(k) + " behind a line)");
  }

  // Back to back: the reference cannot follow; afterwards a CR ends what is left.
  void resync(Item::Check kind, const std::string& what) {
    flush();
    gap(kQuiet);
    pending_.push_back(13);
    flush();
    gap(kLineRest);
    ref_.reset();
    check(kind, what);
    screen_.reset();
  }

  void burst() {
    items().push_back(baud(rate_within(r_)));
    const int n = r_.between(5, 60);
    for (int k = 0; k < n; ++k) {
      const double e = r_.unit();
      if (e < 0.05) {
        error();
      } else if (e < 0.08) {
        line_break(micros(r_.between(100, 500)));
      } else if (e < 0.12) {
        flush();
        gap(micros(r_.between(10, 300)));
      } else {
        pending_.push_back(random_byte(r_, 0.15));
        ++s_.bytes;
      }
    }
    ++s_.bursts;
    resync(Item::Check::kBurst, "burst " + std::to_string(s_.bursts));
  }

  void off_rate() {
    items().push_back(baud(rate_beyond(r_)));
    const int n = r_.between(5, 40);
    for (int k = 0; k < n; ++k) {
      if (r_.chance(0.1)) {
        flush();
        gap(micros(r_.between(10, 2000)));
      }
      pending_.push_back(static_cast<std::uint8_t>(r_.between(0, 255)));
      ++s_.bytes;
    }
    flush();
    items().push_back(baud(rate_within(r_)));
    ++s_.off_rate;
    resync(Item::Check::kOffRate, "off-rate stretch " + std::to_string(s_.off_rate));
  }

  Random r_;
  Stream s_;
  ReferenceReceiver ref_;
  std::optional<Screen> screen_;  // the screen the reference expects; none after a burst
  std::vector<std::uint8_t> pending_;
  bool pending_check_ = false;
};

std::string us_text(sim::Cycles d) { return std::to_string(d / kUs) + "us"; }

}  // namespace

Stream make_stream(std::uint64_t seed, const Screen& start) { return Builder(seed, start).build(); }

std::string to_script(const Stream& stream, std::size_t last, sim::Cycles start_at,
                      const std::vector<Screen>& seen, const std::string& headline) {
  char seed[32];
  std::snprintf(seed, sizeof seed, "0x%016llx", static_cast<unsigned long long>(stream.seed));
  std::string s = "# Serial stream of seed " + std::string(seed) + ", made by serial_fuzz.\n# " +
                  headline + "\n# trivane-sim --script FILE runs it on the image from power-on.\n";
  s += "wait " + us_text(start_at) + "\n";
  const Screen* previous = nullptr;
  for (std::size_t i = 0; i <= last && i < stream.items.size(); ++i) {
    const Item& it = stream.items[i];
    switch (it.kind) {
      case Item::Kind::kBaud:
        s += "baud " + std::to_string(static_cast<long long>(it.rate)) + "\n";
        break;
      case Item::Kind::kSend:
        s += "send " + scenario::quote_text(std::string(it.bytes.begin(), it.bytes.end())) + "\n";
        break;
      case Item::Kind::kError:
        s += "send-error\n";
        break;
      case Item::Kind::kBreak:
        s += "send-break " + us_text(it.duration) + "\n";
        break;
      case Item::Kind::kGap:
        s += "wait " + us_text(it.duration) + "\n";
        break;
      case Item::Kind::kCheck: {
        const Screen* expected = it.check == Item::Check::kExact  ? &it.expected
                                 : it.check == Item::Check::kSame ? previous
                                                                  : nullptr;
        s += "# after " + it.what + "\n";
        if (expected != nullptr) {
          s += "expect screen";
          for (const std::string& row : *expected) {
            s += " " + scenario::quote_text(row);
          }
          s += "\n";
        } else {
          s += "print\n";
        }
        if (i < seen.size()) {
          previous = &seen[i];
        }
        break;
      }
    }
  }
  return s;
}

}  // namespace trivane::serial_fuzz
