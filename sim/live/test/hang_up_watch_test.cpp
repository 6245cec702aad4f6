#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "live/hang_up.hpp"

namespace sim::live {
namespace {

// What the run loop does: the watch's descriptors in a poll set, polled without waiting.
bool polled_gone(HangUpWatch& watch) {
  std::vector<pollfd> fds{pollfd{-1, 0, 0}};  // another descriptor of the loop before them
  watch.add_to(fds);
  poll(fds.data(), fds.size(), 0);
  return watch.gone(fds);
}

// A new pseudo-terminal: its master and its slave side, the terminal a program would have.
void open_terminal(int& master, int& slave) {
  master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
}

class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_end(read_end);
    close_end(write_end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  static void close_end(int& fd) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  int read_end = -1;
  int write_end = -1;
};

TEST(HangUpWatch, AnInputWhoseWriterClosesIsGoneOnlyOnceItCloses) {
  Pipe p;
  HangUpWatch watch(p.read_end, -1);
  EXPECT_FALSE(polled_gone(watch));
  ASSERT_EQ(write(p.write_end, "q", 1), 1);
  EXPECT_FALSE(polled_gone(watch)) << "a key waiting is no hang-up";
  Pipe::close_end(p.write_end);
  EXPECT_TRUE(polled_gone(watch)) << "end of input";
  EXPECT_TRUE(watch.gone({})) << "gone stays gone";
}

TEST(HangUpWatch, ATerminalWhoseMasterClosesIsGoneAsInputAndAsOutput) {
  for (const bool as_input : {true, false}) {
    int master = -1;
    int slave = -1;
    open_terminal(master, slave);
    HangUpWatch watch(as_input ? slave : -1, as_input ? -1 : slave);
    EXPECT_FALSE(polled_gone(watch)) << "as input " << as_input;
    EXPECT_FALSE(watch.gone_now());
    close(master);
    EXPECT_TRUE(polled_gone(watch)) << "as input " << as_input;
    // What the terminal gives from then on: no bytes or EIO, at once.
    char c = 0;
    errno = 0;
    const ssize_t n = read(slave, &c, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << errno;
    close(slave);
  }
}

TEST(HangUpWatch, AnOutputWhoseReaderClosesIsGoneAndItsWriteFailsAsAReaderGone) {
  Pipe p;
  HangUpWatch watch(-1, p.write_end);
  EXPECT_FALSE(polled_gone(watch));
  Pipe::close_end(p.read_end);
  EXPECT_TRUE(watch.gone_now());
  std::signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_LT(write(p.write_end, "x", 1), 0);
  EXPECT_TRUE(reader_gone(errno));
}

TEST(HangUpWatch, AnOutputThatCannotGoAwayOrIsNotOpenIsNotWatched) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int not_open = 1000;
  for (const int out : {fileno(file), not_open}) {
    HangUpWatch watch(-1, out);
    std::vector<pollfd> fds;
    watch.add_to(fds);
    EXPECT_TRUE(fds.empty()) << "an invalid descriptor would make every poll return at once";
    EXPECT_FALSE(watch.gone_now());
  }
  std::fclose(file);
  EXPECT_FALSE(reader_gone(ENOSPC)) << "a full disk is no hang-up";
}

}  // namespace
}  // namespace sim::live
