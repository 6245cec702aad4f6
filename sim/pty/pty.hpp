#pragma once
// A pseudo-terminal for the board's serial port: a terminal program (picocom, screen) opens the
// path and what it writes comes out here, byte for byte (the terminal side is in raw mode). The
// simulator keeps the terminal side open as well, so the port stays usable when the program
// closes it and another one opens it later.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::pty {

class Pty {
 public:
  // Opens a new pseudo-terminal at `default_rate` bit/s. Throws std::runtime_error with the
  // reason when the system has none to give.
  explicit Pty(double default_rate);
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
  // The bit rate the terminal program set on its side (picocom -b), or the default.
  double bit_rate() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  double default_rate_;
};

// The bit rate a termios speed code stands for, or 0 for codes without one (B0).
double rate_of_speed(unsigned speed_code);

}  // namespace sim::pty
