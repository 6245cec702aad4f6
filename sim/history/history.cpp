/*
 * Moves a board through virtual time by copying whole boards and replaying logged inputs. Forward
 * runs go through advance(), which hands over due inputs, runs the board to the next input or
 * snapshot time, and captures. Going back assigns a stored board to the live one, sets cursor_ to
 * the log index stored with it, and replays through the same advance(). The board and cursor_ must
 * therefore change together, and snaps_ must hold at least one entry, since its ends are read
 * unchecked. The board reports inputs and resets back through the observer calls, which extend,
 * cut or restart the log.
 */
#include "history/history.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace sim {
namespace {

// How far back a step back first looks for the step before: a few hundred instructions,
// stepped one by one and kept for the steps back after it.
constexpr Cycles kNearWindow = 2048;

// A snapshot's heap use where the allocator does not report it (sanitizer builds replace it):
// the board's memories and models rounded up.
constexpr std::size_t kAssumedSnapshotBytes = std::size_t{64} << 10;
// Measured growth of this size or less counts as no measurement, and kAssumedSnapshotBytes is used
// instead.
constexpr std::size_t kLeastPlausibleSnapshot = 4096;

// Adds the mapped blocks (hblkhd) to the arena's used bytes, because glibc serves large
// allocations by mmap and leaves those out of uordblks.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Keeps the board's echo of reports off while a replay runs what it has already reported.
class Muted {
 public:
  explicit Muted(Board& board) : board_(board), echo_(board.diagnostics().echo()) {
    board_.diagnostics().set_echo(false);
  }
  ~Muted() { board_.diagnostics().set_echo(echo_); }
  Muted(const Muted&) = delete;
  Muted& operator=(const Muted&) = delete;

 private:
  Board& board_;
  bool echo_;
};

}  // namespace

History::History(Board& board, Options options) : board_(board), options_(options) {
  if (options_.stride == 0) {
    throw std::invalid_argument("history: the snapshot stride must be at least one cycle");
  }
  end_ = board_.now();
  capture();
  board_.set_input_observer(this);
}

History::~History() { board_.set_input_observer(nullptr); }

// ---- forward

Board::Stop History::run_until(Cycles until) { return advance(until, true); }

Board::Stop History::run_until_display_change(Cycles until) { return advance(until, true, true); }

Board::Stop History::step() {
  give_due();
  const Board::Stop stop = board_.step();
  end_ = std::max(end_, board_.now());
  // While the board stands in the past, the newest snapshot lies ahead of it, so replay adds no
  // duplicates and snaps_ stays ascending.
  if (stop == Board::Stop::kTime && board_.now() >= snaps_.back().at + options_.stride) {
    capture();
  }
  return stop;
}

Board::Stop History::advance(Cycles until, bool stops, bool display) {
  const std::uint64_t version = board_.display_version();
  for (;;) {
    give_due();
    const Cycles now = board_.now();
    if (now >= until) {
      return Board::Stop::kTime;
    }
    Cycles next = std::min(until, snaps_.back().at + options_.stride);
    if (cursor_ < log_end()) {
      next = std::min(next, log_[cursor_ - log_base_].at);
    }
    // A stop can leave the board past the snapshot time without a capture, so `next` may lie
    // behind now. With the last snapshot at 1000, a stride of 500 and the board at 1600, next is
    // 1500 and the run goes to 1601.
    const Cycles to = std::max(next, now + 1);
    const Board::Stop stop = display ? board_.run_until_display_change(to) : board_.run_until(to);
    end_ = std::max(end_, board_.now());
    // A snapshot only after a plain end of the run: one taken at a breakpoint stop would carry
    // the core's note to step past it.
    if (stop == Board::Stop::kTime && board_.now() >= snaps_.back().at + options_.stride) {
      capture();
    }
    // With `stops` false, other stops go round the loop again, but a locked-up board still
    // returns, so callers can end up short of `until`.
    if (stop != Board::Stop::kTime && (stops || board_.locked_up())) {
      return stop;
    }
    if (display && board_.display_version() != version) {
      return Board::Stop::kTime;
    }
  }
}

void History::give_due() {
  // cursor_ is an absolute count, so log_base_ is subtracted to index the deque: with base 3 and
  // cursor 5 the next input is log_[2]. Inputs due at the same cycle go out in log order.
  while (cursor_ < log_end() && log_[cursor_ - log_base_].at <= board_.now()) {
    board_.give(log_[cursor_ - log_base_]);
    ++cursor_;
  }
}

// ---- snapshots

void History::capture() {
  const std::size_t before = heap_in_use();
  // Within a run this comes before the next give_due(), so inputs due at exactly this cycle are
  // still ahead of cursor_ and are given again after a restore.
  snaps_.push_back(Snapshot{board_.now(), cursor_, board_});
  const std::size_t after = heap_in_use();
  arm(snaps_.back().board, false);
  if (snapshot_bytes_ == 0) {
    snapshot_bytes_ =
        after > before + kLeastPlausibleSnapshot ? after - before : kAssumedSnapshotBytes;
  }
  // The newest snapshot stays even if it alone exceeds the bound.
  while (snaps_.size() > 1 && memory() > options_.memory_bound) {
    snaps_.pop_front();
    // No remaining snapshot can replay inputs older than the new front's index. If that index is 7
    // and log_base_ is 4, three inputs go and log_base_ becomes 7; cursor_ needs no change.
    const std::size_t keep_from = snaps_.front().log_index;
    while (log_base_ < keep_from && !log_.empty()) {
      log_bytes_ -= sizeof(BoardInput) + log_.front().bytes.size();
      log_.pop_front();
      ++log_base_;
    }
    if (near_ && near_->boundaries.front() < snaps_.front().at) {
      near_.reset();
    }
  }
}

void History::arm(Board& board, bool on) const {
  for (const std::uint32_t address : points_.breakpoints) {
    on ? board.add_breakpoint(address) : board.remove_breakpoint(address);
  }
  for (const Watchpoint& w : points_.watchpoints) {
    on ? board.add_watchpoint(w.address, w.length, w.kind)
       : board.remove_watchpoint(w.address, w.length, w.kind);
  }
}

const History::Snapshot& History::snapshot_at_or_before(Cycles t) const {
  // Finds the first snapshot later than t and takes the one before it. With snapshots at 0, 100
  // and 200, both t=100 and t=150 give the one at 100.
  const auto it = std::upper_bound(snaps_.begin(), snaps_.end(), t,
                                   [](Cycles at, const Snapshot& s) { return at < s.at; });
  return it == snaps_.begin() ? snaps_.front() : *std::prev(it);
}

void History::travel(const Board& from, std::size_t log_index, Cycles t) {
  {
    const Muted muted(board_);
    board_ = from;
    cursor_ = log_index;
    advance(t, false);
  }
  arm(board_, true);
}

// ---- back

bool History::go_to(Cycles t) {
  if (t < start()) {
    return false;
  }
  if (t < board_.now()) {
    const Snapshot& s = snapshot_at_or_before(t);
    travel(s.board, s.log_index, t);
    return true;
  }
  // Points come off first so that the run meets none. Up to end_ the reports are repeats and stay
  // muted; past it they are new and echo. From 300 to 900 with end_ at 700, only the part after
  // 700 echoes.
  arm(board_, false);
  {
    const Muted muted(board_);
    advance(std::min(t, end_), false);
  }
  advance(t, false);
  arm(board_, true);
  return true;
}

// Leaves the board without points, so the caller must follow with travel().
void History::rebuild_near(Cycles position) {
  const Muted muted(board_);
  for (Cycles window = kNearWindow;; window *= 4) {
    const Cycles from = position - start() > window ? position - window : start();
    const Snapshot& s = snapshot_at_or_before(from);
    board_ = s.board;
    cursor_ = s.log_index;
    advance(from, false);
    // One long step, such as a sleep, can carry the board from before the window right to
    // `position`, leaving no earlier boundary. A wider window is then tried; at the latest it
    // begins at start(), which step_back() has checked lies before `position`.
    if (board_.now() < position) {
      break;
    }
  }
  Near near{board_, cursor_, {board_.now()}};
  while (board_.now() < position && !board_.locked_up()) {
    give_due();
    board_.step();
    // Steps that take no time add no entry, which keeps the boundaries strictly ascending for the
    // binary search.
    if (board_.now() > near.boundaries.back()) {
      near.boundaries.push_back(board_.now());
    }
  }
  near_.emplace(std::move(near));
}

History::Back History::step_back() {
  const Cycles n = board_.now();
  if (n <= start()) {
    return Back{Back::Reason::kStart};
  }
  // The cached stretch serves only if it has a boundary before n and reaches n. With boundaries
  // 100, 103 and 107, steps back from 107 land on 103, then 100, and the next one rebuilds.
  if (!near_ || near_->boundaries.front() >= n || near_->boundaries.back() < n) {
    rebuild_near(n);
  }
  const auto it = std::lower_bound(near_->boundaries.begin(), near_->boundaries.end(), n);
  travel(near_->base, near_->log_index, *std::prev(it));
  return Back{Back::Reason::kStep};
}

History::Back History::continue_back() {
  const Cycles n = board_.now();
  if (n <= start()) {
    return Back{Back::Reason::kStart};
  }
  // Searches windows back from now, each four times the one before: a quick run without points
  // to the window's start, then a run with them to its end, noting every stop.
  struct Hit {
    Cycles at;
    Back back;
  };
  Cycles high = n;
  for (Cycles window = kNearWindow;; window *= 4) {
    const Cycles low = high - start() > window ? high - window : start();
    std::optional<Hit> last;
    const Snapshot& s = snapshot_at_or_before(low);
    {
      const Muted muted(board_);
      board_ = s.board;
      cursor_ = s.log_index;
      advance(low, false);
      const Cycles from = board_.now();
      arm(board_, true);
      for (;;) {
        const Board::Stop stop = advance(high, true);
        const Cycles at = board_.now();
        if (stop == Board::Stop::kTime) {
          break;
        }
        // Later stops overwrite `last`, so the latest in the window wins. A breakpoint at n itself
        // is excluded, or a board standing on one would find it again and get no further back.
        if (stop == Board::Stop::kBreakpoint && at < n) {
          last = Hit{at, Back{Back::Reason::kBreakpoint}};
        } else if (stop == Board::Stop::kWatchpoint && at <= n) {
          // The address is read here because travel() replaces the board's state later.
          last = Hit{at, Back{Back::Reason::kWatchpoint, board_.watch_hit()}};
        } else if (stop == Board::Stop::kFault && at < n) {
          last = Hit{at, Back{Back::Reason::kFault}};
        }
        if (board_.locked_up()) {
          break;
        }
      }
      // The next window ends where this one really began, which may be later than `low`, so no
      // stretch between them goes unsearched.
      high = from;
    }
    if (last) {
      travel(s.board, s.log_index, last->at);
      return last->back;
    }
    if (low <= start()) {
      break;
    }
  }
  const Snapshot& first = snaps_.front();
  travel(first.board, first.log_index, first.at);
  return Back{Back::Reason::kStart};
}

// ---- inputs

void History::input_given(const BoardInput& input) {
  const bool in_the_past = board_.now() < end_ || cursor_ < log_end();
  if (in_the_past) {
    forget_future();
  }
  log_.push_back(input);
  log_bytes_ += sizeof(BoardInput) + input.bytes.size();
  cursor_ = log_end();
  // Called last, so the listener sees the log and cursor_ already updated.
  if (in_the_past && on_new_future_) {
    on_new_future_(board_.now());
  }
}

void History::forget_future() {
  const Cycles now = board_.now();
  while (log_end() > cursor_) {
    log_bytes_ -= sizeof(BoardInput) + log_.back().bytes.size();
    log_.pop_back();
  }
  // A snapshot at exactly `now` stays valid, since it was taken before the inputs given at that
  // time.
  while (snaps_.size() > 1 && snaps_.back().at > now) {
    snaps_.pop_back();
  }
  end_ = now;
  near_.reset();
}

void History::board_reset() {
  snaps_.clear();
  log_.clear();
  log_base_ = 0;
  cursor_ = 0;
  log_bytes_ = 0;
  near_.reset();
  end_ = board_.now();
  capture();
}

// Only replaces the list and arms nothing on the board. As arm() removes just what the current
// list names, points already on the board must match it.
void History::set_points(Points points) { points_ = std::move(points); }

// ---- what the history holds

Cycles History::start() const { return snaps_.front().at; }
Cycles History::end() const { return std::max(end_, board_.now()); }

// An estimate: each snapshot and the near base count as the one measured size, and the near
// boundaries are left out.
std::size_t History::memory() const {
  return (snaps_.size() + (near_ ? 1 : 0)) * snapshot_bytes_ + log_bytes_;
}

std::size_t History::bytes_per_minute() const {
  return static_cast<std::size_t>(static_cast<double>(snapshot_bytes_) * 60.0 * kCpuHz /
                                  static_cast<double>(options_.stride));
}

// With snapshots of 64 KiB, the default 256 MiB holds 4096, or 409.6 s at ten a second. The
// division relies on capture() having set a nonzero size.
double History::span_bound_seconds() const {
  const double snapshots = static_cast<double>(options_.memory_bound / snapshot_bytes_);
  return snapshots * static_cast<double>(options_.stride) / kCpuHz;
}

std::string History::summary() const {
  char text[200];
  std::snprintf(text, sizeof text,
                "history: t=%.6f s to t=%.6f s (%zu snapshots, %.1f MiB of %.1f MiB), %zu inputs "
                "logged, %zu of them ahead",
                seconds_from_cycles(start()), seconds_from_cycles(end()), snaps_.size(),
                static_cast<double>(memory()) / (1 << 20),
                static_cast<double>(options_.memory_bound) / (1 << 20), log_.size(),
                inputs_ahead());
  return text;
}

}  // namespace sim
