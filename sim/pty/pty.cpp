#include "pty/pty.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim::pty {
namespace {

struct SpeedCode {
  speed_t code;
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

speed_t code_of_rate(double rate) {
  for (const SpeedCode& s : kSpeeds) {
    if (s.rate == rate) {
      return s.code;
    }
  }
  return B115200;
}

}  // namespace

double rate_of_speed(unsigned speed_code) {
  for (const SpeedCode& s : kSpeeds) {
    if (s.code == speed_code) {
      return s.rate;
    }
  }
  return 0;
}

Pty::Pty(double default_rate) : default_rate_(default_rate) {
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
  termios tio{};
  tcgetattr(slave_, &tio);
  cfmakeraw(&tio);
  cfsetispeed(&tio, code_of_rate(default_rate));
  cfsetospeed(&tio, code_of_rate(default_rate));
  tcsetattr(slave_, TCSANOW, &tio);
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

double Pty::bit_rate() const {
  termios tio{};
  if (tcgetattr(slave_, &tio) != 0) {
    return default_rate_;
  }
  const double rate = rate_of_speed(cfgetospeed(&tio));
  return rate > 0 ? rate : default_rate_;
}

}  // namespace sim::pty
