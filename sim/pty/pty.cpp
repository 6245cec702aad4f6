#include "pty/pty.hpp"

// termios2 (custom rates) comes from the kernel's header, which clashes with <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim::pty {
namespace {

struct SpeedCode {
  unsigned code;
  double rate;
};
constexpr SpeedCode kSpeeds[] = {
    {B50, 50},         {B75, 75},         {B110, 110},         {B134, 134.5},     {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},         {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},       {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400},   {B460800, 460800}, {B500000, 500000},
    {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("serial pty: " + what + ": " + std::strerror(errno));
}

// The speed code of `rate`, or BOTHER for a rate without one.
unsigned code_of_rate(double rate) {
  for (const SpeedCode& s : kSpeeds) {
    if (s.rate == rate) {
      return s.code;
    }
  }
  return BOTHER;
}

// Raw mode, as cfmakeraw() makes it: no echo, no line editing or signals, no translation of
// characters, 8 data bits, each byte readable at once.
void make_raw(termios2& tio) {
  tio.c_iflag &=
      ~static_cast<unsigned>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  tio.c_oflag &= ~static_cast<unsigned>(OPOST);
  tio.c_lflag &= ~static_cast<unsigned>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<unsigned>(CSIZE | PARENB);
  tio.c_cflag |= CS8;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
}

}  // namespace

LineSettings settings_of(unsigned cflag, unsigned output_speed, double default_bit_rate) {
  LineSettings s;
  const unsigned code = cflag & CBAUD;
  if (code == BOTHER) {
    s.set_bit_rate = output_speed;
  } else if (code != B0) {
    const double rate = bit_rate_of_speed(code);
    s.set_bit_rate = rate > 0 ? rate : output_speed;
  }
  if (s.set_bit_rate == 0) {
    s.bit_rate = default_bit_rate;  // hang-up: the line keeps its default
  } else {
    s.bit_rate = std::clamp(s.set_bit_rate, kMinBitRate, kMaxBitRate);
  }
  switch (cflag & CSIZE) {
    case CS5:
      s.framing.data_bits = 5;
      break;
    case CS6:
      s.framing.data_bits = 6;
      break;
    case CS7:
      s.framing.data_bits = 7;
      break;
    default:
      s.framing.data_bits = 8;
      break;
  }
  using Parity = SerialFraming::Parity;
  if ((cflag & PARENB) != 0) {
    const bool odd = (cflag & PARODD) != 0;
    if ((cflag & CMSPAR) != 0) {
      s.framing.parity = odd ? Parity::kMark : Parity::kSpace;
    } else {
      s.framing.parity = odd ? Parity::kOdd : Parity::kEven;
    }
  }
  s.framing.stop_bits = (cflag & CSTOPB) != 0 ? 2 : 1;
  return s;
}

double bit_rate_of_speed(unsigned speed_code) {
  for (const SpeedCode& s : kSpeeds) {
    if (s.code == speed_code) {
      return s.rate;
    }
  }
  return 0;
}

Pty::Pty(double default_bit_rate) : default_bit_rate_(default_bit_rate) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) {
    fail("cannot open a pseudo-terminal");
  }
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    const int saved = errno;
    close(master_);
    errno = saved;
    fail("cannot unlock the pseudo-terminal");
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    const int saved = errno;
    close(master_);
    errno = saved;
    fail("cannot name the pseudo-terminal");
  }
  path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    const int saved = errno;
    close(master_);
    errno = saved;
    fail("cannot open " + path_);
  }
  termios2 tio{};
  if (ioctl(slave_, TCGETS2, &tio) == 0) {
    make_raw(tio);
    const unsigned code = code_of_rate(default_bit_rate);
    tio.c_cflag &= ~static_cast<unsigned>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= code | (code << IBSHIFT);
    tio.c_ispeed = tio.c_ospeed = static_cast<speed_t>(default_bit_rate);
    ioctl(slave_, TCSETS2, &tio);
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
  close(slave_);
  close(master_);
}

std::vector<std::uint8_t> Pty::read_available(std::size_t max) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1024];
  while (bytes.size() < max) {
    const ssize_t n = read(master_, buffer, std::min(sizeof buffer, max - bytes.size()));
    if (n <= 0) {
      // EAGAIN: nothing more for now; EIO cannot happen while our own side stays open.
      return bytes;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

LineSettings Pty::settings() const {
  // The controlling side answers with the terminal side's settings.
  termios2 tio{};
  if (ioctl(master_, TCGETS2, &tio) != 0) {
    return LineSettings{default_bit_rate_, default_bit_rate_, SerialFraming{}};
  }
  return settings_of(tio.c_cflag, tio.c_ospeed, default_bit_rate_);
}

}  // namespace sim::pty
