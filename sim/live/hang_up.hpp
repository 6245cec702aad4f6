#pragma once
// Whether the live run's terminal (or whatever its output goes to) has gone away: a terminal
// window closed, an ssh connection dropped, a pipe's reader gone. The kernel says so through
// poll: a hung-up terminal and a pipe whose writer closed poll as POLLHUP (their reads give 0
// bytes or EIO), a pipe whose reader closed polls as POLLERR on its writing end. The watch adds
// its descriptors to the run loop's poll set and reads the answer from it.

#include <poll.h>

#include <vector>

namespace sim::live {

class HangUpWatch {
 public:
  HangUpWatch() = default;
  // Watches `in` (read from, -1 for none) and `out` (written to, -1 for none). An `out` that
  // cannot go away (a regular file, /dev/null) or is not open is not watched.
  HangUpWatch(int in, int out);

  // Appends the watched descriptors to `fds`, asking for input on `in` only; an `out` reports
  // POLLERR and POLLHUP without being asked.
  void add_to(std::vector<pollfd>& fds);
  // After poll on `fds`: whether a watched end has gone. Sticks once true.
  bool gone(const std::vector<pollfd>& fds);
  // Polls the watched descriptors now, without waiting.
  bool gone_now();

 private:
  int in_ = -1;
  int out_ = -1;
  std::size_t first_ = 0;  // where add_to put them
  std::size_t count_ = 0;
  bool gone_ = false;
};

// Whether a write's errno means that its reader is gone for good (EIO on a hung-up terminal,
// EPIPE on a pipe or socket without a reader).
bool reader_gone(int error);

}  // namespace sim::live
