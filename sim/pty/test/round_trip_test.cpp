// One character from the pseudo-terminal to the display of the real image, timed in virtual time:
// the bytes a second process writes into the pty go onto the RX line as the live run feeds them.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "pty/pty.hpp"

namespace sim::pty {
namespace {

constexpr Cycles kMs = kCpuHz / 1000;
constexpr Cycles kUs = kCpuHz / 1'000'000;

std::vector<std::uint8_t> wait_for_bytes(Pty& pty, std::size_t count) {
  std::vector<std::uint8_t> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pty.fd(), POLLIN, 0};
    poll(&p, 1, 50);
    const std::vector<std::uint8_t> more = pty.read_available();
    got.insert(got.end(), more.begin(), more.end());
  }
  return got;
}

TEST(SerialRoundTrip, ACharacterFromThePtyReachesTheDisplayAfterItsCarriageReturn) {
  Board board(TRIVANE_FIRMWARE_ELF);
  board.serial_bit_rate(115200);
  // Past the start-up screen, with the encoder rows drawn.
  board.run_until(3500 * kMs);
  ASSERT_EQ(board.row(3), "enc:2 v:32768 c:0   ");

  Pty pty(115200);
  const pid_t writer = fork();
  if (writer == 0) {
    execl("/bin/sh", "sh", "-c", ("printf 'A\\r' > " + pty.path()).c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::vector<std::uint8_t> bytes = wait_for_bytes(pty, 2);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_EQ(bytes, (std::vector<std::uint8_t>{'A', '\r'}));

  const Cycles sent = board.now();
  const Cycles on_line = board.serial_send(bytes);
  // One 8N1 frame at 115,200 bit/s is 86.8 us; two back to back and the last stop bit.
  EXPECT_NEAR(static_cast<double>(on_line - sent), 2 * 10 * kCpuHz / 115200.0, 2.0 * kUs);

  Cycles cleared = 0;
  Cycles shown = 0;
  const std::uint64_t before = board.display_version();
  while (board.now() < sent + 50 * kMs && shown == 0) {
    board.run_for(kUs);
    if (cleared == 0 && board.display_version() != before) {
      cleared = board.now();
    }
    if (board.row(0) == "A                   ") {
      shown = board.now();
    }
  }
  ASSERT_NE(shown, 0u) << "row 0: '" << board.row(0) << "'";
  EXPECT_GE(cleared, on_line - 20 * kUs) << "the display changes only once the CR is in";
  EXPECT_EQ(board.row(1), std::string(20, ' '));
  std::printf(
      "pty to display: line on the RX wire %.1f us, display cleared %.1f us and 'A' "
      "shown %.1f us after the start bit\n",
      static_cast<double>(on_line - sent) / kUs, static_cast<double>(cleared - sent) / kUs,
      static_cast<double>(shown - sent) / kUs);
}

}  // namespace
}  // namespace sim::pty
