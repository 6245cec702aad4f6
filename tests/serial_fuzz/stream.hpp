#pragma once
// Seeded random serial streams for the receive path, with the checks the reference allows
// along them. A stream is a list of segments:
// - spaced lines: lines at a rate within the receiver's tolerance, of any byte 0 to 255, with
//   framing errors, breaks and gaps inside them; after each completed line the line rests for
//   the line step's time before anything more comes, and the screen must equal the reference;
// - held characters: a line, and right behind it, back to back, up to 16 characters, which all
//   arrive while the line waits (its display clear alone takes 1.52 ms): the reference holds 8
//   and voids the first after an overflow, and the screen after them must equal it;
// - bursts: characters, errors and breaks back to back, lines closer than the line step can
//   show them; then a quiet gap and a CR that ends whatever is left of a line; only invariants
//   hold here;
// - off-rate stretches: bytes at a bit rate beyond the tolerance, which the receiver garbles;
//   then a quiet gap, the rate back within tolerance and a CR;
// - quiet gaps.
// After a burst or an off-rate stretch the first line shows exactly again.

#include <cstdint>
#include <string>
#include <vector>

#include "reference.hpp"
#include "time/scheduler.hpp"

namespace trivane::serial_fuzz {

inline constexpr sim::Cycles kUs = sim::kCpuHz / 1'000'000;
inline constexpr sim::Cycles kMs = sim::kCpuHz / 1'000;
// The receiver's bit rate: 24 MHz / 17 / 12.
inline constexpr double kReceiverRate = 24'000'000.0 / 17.0 / 12.0;
// Rest after a completed line: the line step of a 40-character line takes about 3.7 ms.
inline constexpr sim::Cycles kLineRest = 10 * kMs;
// Idle line after a break before the next start bit (a receiver needs the line high to see a
// start edge; the peer would start the next frame on the cycle the break ends).
inline constexpr sim::Cycles kMarkAfterBreak = 20 * kUs;
// Quiet after a burst: up to 8 held characters, at most 4 lines, shown one after the other.
inline constexpr sim::Cycles kQuiet = 60 * kMs;

struct Item {
  enum class Kind { kBaud, kSend, kError, kBreak, kGap, kCheck };
  enum class Check {
    kExact,    // the screen equals `expected`
    kSame,     // the screen is what the previous check saw (the reference lost track of it)
    kBurst,    // invariants, and any line shown is made of characters sent, in order
    kOffRate,  // invariants only: the receiver garbled what it got
  };
  Kind kind = Kind::kGap;
  double rate = 0;                  // kBaud, bit/s (whole numbers)
  std::vector<std::uint8_t> bytes;  // kSend
  sim::Cycles duration = 0;         // kBreak, kGap: whole microseconds
  Check check = Check::kExact;      // kCheck
  Screen expected;                  // kCheck kExact
  bool clean = false;               // kCheck: no part of a line is stored here
  std::string what;                 // kCheck: which line or gap it follows
};

struct Stream {
  std::uint64_t seed = 0;
  std::vector<Item> items;
  // What it holds.
  int segments = 0;
  int bytes = 0;
  int errors = 0;
  int breaks = 0;
  int exact_lines = 0;  // completed lines the reference predicts exactly
  int held = 0;         // lines followed by held characters
  int bursts = 0;
  int off_rate = 0;
};

// The stream of `seed`, starting on the screen `start`, with no part of a line stored.
Stream make_stream(std::uint64_t seed, const Screen& start);

// The stream as a scenario script from power-on, for trivane-sim: waits until `start_at`, then
// the items up to and including `last`, each check an expect where it has an expected screen.
// `seen` holds the screen each check saw on the board (for kSame checks), by item index.
std::string to_script(const Stream& stream, std::size_t last, sim::Cycles start_at,
                      const std::vector<Screen>& seen, const std::string& headline);

}  // namespace trivane::serial_fuzz
