// The line settings through the kernel's termios2 interface: custom rates (BOTHER), the rates the
// line cannot run at, and every framing the control flags can name.

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "pty/pty.hpp"

namespace sim::pty {
namespace {

// Sets the output rate of the terminal side of `pty` as a program does with termios2.
void set_rate(int fd, unsigned code, unsigned speed) {
  termios2 tio{};
  ASSERT_EQ(ioctl(fd, TCGETS2, &tio), 0);
  tio.c_cflag &= ~static_cast<unsigned>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= code;
  tio.c_ospeed = speed;
  tio.c_ispeed = speed;
  ASSERT_EQ(ioctl(fd, TCSETS2, &tio), 0);
}

TEST(Pty, FollowsCustomRatesAndKeepsTheLineWithinWhatItCanRun) {
  Pty pty(115200);
  const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  struct Case {
    unsigned code;
    unsigned speed;
    double rate;      // the line's
    double set_rate;  // the program's
  };
  const Case cases[] = {
      {BOTHER, 31250, 31250, 31250},  // MIDI
      {BOTHER, 1'234'567, 1'234'567, 1'234'567},
      {B9600, 0, 9600, 9600},  // a speed code
      {B134, 0, 134.5, 134.5},
      {B2000000, 0, 2'000'000, 2'000'000},
      {B4000000, 0, 2'000'000, 4'000'000},  // too fast: the fastest the line runs
      {BOTHER, 10, 50, 10},                 // too slow: the slowest
      {B0, 0, 115200, 0},                   // hang-up: the default stands
  };
  for (const Case& c : cases) {
    set_rate(fd, c.code, c.speed);
    const LineSettings got = pty.settings();
    EXPECT_EQ(got.bit_rate, c.rate) << c.code << " " << c.speed;
    EXPECT_EQ(got.set_bit_rate, c.set_rate) << c.code << " " << c.speed;
    EXPECT_EQ(pty.bit_rate(), c.rate);
  }
  close(fd);
}

TEST(PtySettings, EveryFramingOfTheControlFlagsIsTakenAsAnAdapterTakesIt) {
  const struct {
    unsigned cflag;
    const char* framing;
  } cases[] = {
      {CS8, "8N1"},
      {CS5 | CSTOPB, "5N2"},
      {CS6 | PARODD, "6N1"},  // PARODD alone is no parity
      {CS7 | PARENB, "7E1"},
      {CS7 | PARENB | PARODD | CSTOPB, "7O2"},
      {CS8 | PARENB | CMSPAR | PARODD, "8M1"},
      {CS8 | PARENB | CMSPAR, "8S1"},
      {CS8 | CMSPAR, "8N1"},
  };
  for (const auto& c : cases) {
    const LineSettings s = settings_of(c.cflag | B19200, 19200, 115200);
    EXPECT_EQ(s.framing.name(), c.framing) << std::oct << c.cflag;
    EXPECT_EQ(s.bit_rate, 19200);
  }
}

}  // namespace
}  // namespace sim::pty
