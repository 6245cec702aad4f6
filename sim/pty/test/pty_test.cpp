#include "pty/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

namespace sim::pty {
namespace {

// Runs `command` with sh in a second process and waits for it (at most 10 s).
int run_shell(const std::string& command) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(10'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Collects what arrives until `count` bytes are there or 5 s pass.
std::string read_bytes(Pty& pty, std::size_t count) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pty.fd(), POLLIN, 0};
    poll(&p, 1, 50);
    for (std::uint8_t b : pty.read_available()) {
      got.push_back(static_cast<char>(b));
    }
  }
  return got;
}

TEST(Pty, PassesWhatASecondProcessWritesByteForByte) {
  Pty pty(115200);
  ASSERT_EQ(pty.path().rfind("/dev/pts/", 0), 0u) << pty.path();
  // Raw mode: CR stays CR, Ctrl-C and DEL are data, nothing is echoed or buffered to a newline.
  ASSERT_EQ(run_shell("printf 'hi\\r\\003\\177\\n' > " + pty.path()), 0);
  EXPECT_EQ(read_bytes(pty, 6), "hi\r\x03\x7f\n");
  // A second writer after the first has closed the port.
  ASSERT_EQ(run_shell("printf 'again' > " + pty.path()), 0);
  EXPECT_EQ(read_bytes(pty, 5), "again");
  EXPECT_TRUE(pty.read_available().empty());
}

TEST(Pty, ReadsAtMostWhatIsAskedAndLeavesTheRestForLater) {
  Pty pty(115200);
  ASSERT_EQ(run_shell("printf '0123456789' > " + pty.path()), 0);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pty.fd(), POLLIN, 0};
    poll(&p, 1, 50);
    for (std::uint8_t b : pty.read_available(4)) {
      got.push_back(static_cast<char>(b));
    }
  }
  EXPECT_EQ(got, "0123");
  EXPECT_EQ(read_bytes(pty, 6), "456789");
}

TEST(Pty, FollowsTheBitRateTheTerminalProgramSets) {
  Pty pty(115200);
  EXPECT_EQ(pty.bit_rate(), 115200);
  const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  cfsetospeed(&tio, B9600);
  cfsetispeed(&tio, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  EXPECT_EQ(pty.bit_rate(), 9600);
  cfsetospeed(&tio, B0);  // no rate: the default stands
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  EXPECT_EQ(pty.bit_rate(), 115200);
  close(fd);
  EXPECT_EQ(bit_rate_of_speed(B57600), 57600);
  EXPECT_EQ(bit_rate_of_speed(B0), 0);
}

TEST(Pty, FollowsTheRateAndStopBitsOfA9600SevenE2SetWithTcsetattrAsTheKernelKeepsThem) {
  Pty pty(115200);
  EXPECT_EQ(pty.settings().framing, SerialFraming{}) << "8N1 by default";
  const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  cfsetospeed(&tio, B9600);
  cfsetispeed(&tio, B9600);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARODD);
  tio.c_cflag |= CS7 | PARENB | CSTOPB;
  tcsetattr(fd, TCSANOW, &tio);  // Linux reports failure: its pty refuses CS7 and PARENB
  const LineSettings got = pty.settings();
  EXPECT_EQ(got.bit_rate, 9600);
  EXPECT_EQ(got.set_bit_rate, 9600);
  EXPECT_EQ(got.framing.stop_bits, 2);
  // Data bits and parity as the terminal side holds them now (on Linux 8 and none).
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  const int data_bits = (tio.c_cflag & CSIZE) == CS7 ? 7 : 8;
  EXPECT_EQ(got.framing.data_bits, data_bits);
  EXPECT_EQ(got.framing.parity, (tio.c_cflag & PARENB) != 0 ? SerialFraming::Parity::kEven
                                                            : SerialFraming::Parity::kNone);
  // Back to 8N1 at 115200.
  cfsetospeed(&tio, B115200);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  tio.c_cflag |= CS8;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  EXPECT_EQ(pty.settings(), (LineSettings{115200, 115200, SerialFraming{}}));
  close(fd);
}

}  // namespace
}  // namespace sim::pty
