#pragma once
// A pseudo-terminal for the board's serial port: a terminal program (picocom, screen) opens the
// path and what it writes comes out here, byte for byte (the terminal side is in raw mode). The
// simulator keeps the terminal side open as well, so the port stays usable when the program
// closes it and another one opens it later.
//
// The line settings the program makes on its side (stty, picocom -b/-p/-d/-s) are read here as a
// USB serial adapter's driver takes them: the output rate, standard or custom (termios2 BOTHER),
// and the framing. Linux's pty driver keeps the rate and CSTOPB but forces CS8 and clears PARENB
// on every change, so on Linux data bits and parity always read as 8 and none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.hpp"

namespace sim::pty {

// The rates the line runs at: those a scenario's `baud` takes, so a recording replays.
inline constexpr double kMinBitRate = 50;
inline constexpr double kMaxBitRate = 2'000'000;

struct LineSettings {
  double bit_rate = 0;      // bit/s the line runs at
  double set_bit_rate = 0;  // the output rate the program set; 0 for B0 (hang-up)
  SerialFraming framing;
  bool operator==(const LineSettings&) const = default;
};

// The settings a terminal's c_cflag and output speed (c_ospeed of termios2) stand for: CBAUD
// with BOTHER or a speed code, CSIZE, PARENB, PARODD, CMSPAR (mark or space) and CSTOPB. The line
// runs at the rate set, except that B0 leaves it at `default_bit_rate` and a rate outside
// kMinBitRate to kMaxBitRate runs at the nearer of the two.
LineSettings settings_of(unsigned cflag, unsigned output_speed, double default_bit_rate);

class Pty {
 public:
  // Opens a new pseudo-terminal at `default_bit_rate` bit/s. Throws std::runtime_error with the
  // reason when the system has none to give.
  explicit Pty(double default_bit_rate);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The path a terminal program opens, e.g. /dev/pts/3.
  const std::string& path() const { return path_; }
  // The controlling side, to wait on for input.
  int fd() const { return master_; }

  // What was written and not yet read, at most `max` bytes; never blocks. What is left stays in
  // the pseudo-terminal, whose writer blocks once its buffer is full.
  std::vector<std::uint8_t> read_available(std::size_t max = SIZE_MAX);
  // What the terminal program set on its side, now (see settings_of).
  LineSettings settings() const;
  double bit_rate() const { return settings().bit_rate; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  double default_bit_rate_;
};

// The bit rate a termios speed code stands for, or 0 for codes without one (B0).
double bit_rate_of_speed(unsigned speed_code);

}  // namespace sim::pty
