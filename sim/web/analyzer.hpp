#pragma once
// The logic analyzer behind the browser view: every change of the board's pins kept in a bounded
// ring, and what the changes mean decoded as they come, as annotations:
// - the RX line as an asynchronous serial receiver reads it (each byte, or a framing error);
// - the display's bus as the controller takes it (RS, R/W, E, DB4-DB7): each command and each
//   character, nibble pairs after the function set that selects 4 bits, whole bytes before it;
// - the knobs' contacts as the scanner sees them: each phase step of the selected knob.
//
// Readers (one per page) keep a sequence number into each ring and take what is new; a reader
// that fell further behind than the ring holds is told how many entries it lost. Memory is fixed
// by the two capacities, however fast the board runs.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "time/scheduler.hpp"

namespace sim::web {

inline constexpr int kPins = static_cast<int>(Pin::kCount);

struct PinChange {
  Cycles at;
  std::uint8_t pin;  // Pin
  bool level;
};

struct Annotation {
  enum class Lane : std::uint8_t { kSerial, kDisplay, kKnobs };
  Cycles begin;
  Cycles end;
  Lane lane;
  std::string text;
};
const char* lane_name(Annotation::Lane lane);

// What a reader takes from a ring: entries [first, first + items.size()) by sequence number, and
// how many it lost before them.
template <typename T>
struct Taken {
  std::vector<T> items;
  std::uint64_t next = 0;  // the reader's sequence number for the next take
  std::uint64_t lost = 0;
};

// A ring of the latest entries with sequence numbers; pushing past its capacity drops the oldest.
template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : items_(capacity) {}
  void push(T item) {
    items_[head_ % items_.size()] = std::move(item);
    ++head_;
  }
  std::uint64_t head() const { return head_; }
  // The entry with sequence number `seq`, which must be in [tail(), head()).
  const T& at(std::uint64_t seq) const { return items_[seq % items_.size()]; }
  std::uint64_t tail() const {
    return std::max(floor_, head_ > items_.size() ? head_ - items_.size() : 0);
  }
  bool empty() const { return head_ == tail(); }
  const T& newest() const { return at(head_ - 1); }
  // Drops the newest entry (the ring must not be empty); readers past it must start again.
  void pop_newest() {
    floor_ = tail();  // the slots before stay overwritten
    --head_;
  }
  // The entries from sequence number `from` on, at most the newest `max`.
  Taken<T> take(std::uint64_t from, std::size_t max) const {
    Taken<T> t;
    std::uint64_t begin = std::max(from, tail());
    if (head_ - begin > max) {
      begin = head_ - max;
    }
    t.lost = begin > from ? begin - from : 0;
    for (std::uint64_t i = begin; i < head_; ++i) {
      t.items.push_back(items_[i % items_.size()]);
    }
    t.next = head_;
    return t;
  }

 private:
  std::vector<T> items_;
  std::uint64_t head_ = 0;
  std::uint64_t floor_ = 0;  // no entry before this one is held any more
};

class Analyzer : public PinObserver {
 public:
  static constexpr std::size_t kChangeCapacity = std::size_t{1} << 18;
  static constexpr std::size_t kAnnotationCapacity = std::size_t{1} << 14;
  // The decoders' state is kept once every this many changes, for rewind().
  static constexpr std::size_t kCheckpointEvery = 1024;

  explicit Analyzer(const Board& board);
  // Without a board: every pin low, the knobs' phases unknown until seen (for tests).
  struct Idle {};
  explicit Analyzer(Idle) {}

  void pin_changed(Pin pin, bool level, Cycles at) override;
  // Finishes what the decoders can tell by `now` without a further change (the last data bits
  // of a byte on an idle line).
  void advance_to(Cycles now);
  // Starts over from the board's levels (after a reset): the decoders forget what they held.
  void restart(const Board& board);
  // The board went back in time: the changes from its time on are dropped (a run on from there
  // makes them again), and the decoders and annotations are as they were at that time: the
  // decoders are given again, from the last checkpoint before it, the changes held since.
  void rewind(const Board& board);
  // The serial decoder's line settings, as the sender's.
  void set_serial_line(double bits_per_second, const SerialFraming& framing);

  // The pin levels now, bit i for Pin i. Every change held toggles its pin, so the levels before
  // a run of changes up to now are these with each of them undone.
  std::uint32_t levels() const { return levels_; }
  const Ring<PinChange>& changes() const { return changes_; }
  const Ring<Annotation>& annotations() const { return annotations_; }

 private:
  // The decoders' state and the levels before change `seq`.
  struct Checkpoint {
    std::uint64_t seq = 0;
    std::uint64_t annotations = 0;  // annotations made before it
    std::uint32_t levels = 0;
    double bit_cycles = 0;
    SerialFraming framing;
    bool in_frame = false;
    Cycles frame_start = 0;
    int bit = 0;
    std::uint32_t shift = 0;
    bool parity_ok = true;
    bool four_bit = false;
    bool second_nibble = false;
    std::uint8_t high_nibble = 0;
    Cycles byte_begin = 0;
    Cycles strobe_rise = 0;
    std::array<int, 3> knob_phase{};
    Cycles levels_since = 0;
  };
  Checkpoint checkpoint() const;
  void resume(const Checkpoint& c);
  // A change through the decoders, without holding it.
  void decode(Pin pin, bool level, Cycles at);
  void annotate(Cycles begin, Cycles end, Annotation::Lane lane, std::string text);
  bool level(Pin pin) const { return (levels_ >> static_cast<unsigned>(pin) & 1) != 0; }
  // Decoders; each sees the levels before the change at `at`.
  void serial_sample_to(Cycles until);
  void serial_edge(bool level, Cycles at);
  void display_strobe(Cycles at);
  void knobs_before(Cycles at);
  void display_byte(std::uint8_t value, bool rs, bool read, Cycles begin, Cycles end);

  Ring<PinChange> changes_{kChangeCapacity};
  Ring<Annotation> annotations_{kAnnotationCapacity};
  Ring<Checkpoint> checkpoints_{kChangeCapacity / kCheckpointEvery + 1};
  std::uint32_t levels_ = 0;

  // Serial receiver.
  double bit_cycles_ = kCpuHz / Board::kSerialBitRate;
  SerialFraming framing_;
  bool in_frame_ = false;
  Cycles frame_start_ = 0;
  int bit_ = 0;  // next bit to sample: 0 start, 1.. data, parity, stop
  std::uint32_t shift_ = 0;
  bool parity_ok_ = true;

  // Display bus.
  bool four_bit_ = false;
  bool second_nibble_ = false;
  std::uint8_t high_nibble_ = 0;
  Cycles byte_begin_ = 0;
  Cycles strobe_rise_ = 0;

  // Knobs: the phase each was last seen at (-1: not yet), and since when the levels stand.
  std::array<int, 3> knob_phase_{-1, -1, -1};
  Cycles levels_since_ = 0;
};

// The text of one display bus transfer, as the annotation shows it: "clear", "DDRAM 0x40",
// "'A'", "read BF=1 AC=0x05".
std::string describe_display(std::uint8_t value, bool rs, bool read);

}  // namespace sim::web
