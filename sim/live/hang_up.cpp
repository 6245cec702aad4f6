/*
 * Picks the descriptors that can hang up, lends them to a caller's poll set and latches the
 * verdict; gone reads the slots add_to last filled, so both need the same vector.
 */
#include "live/hang_up.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sim::live {
namespace {

constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;

// Terminals, pipes and sockets can lose their other end; files and most devices cannot.
bool can_go_away(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    return false;
  }
  return isatty(fd) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace

// A closed `in` is dropped here, as poll would answer POLLNVAL and it would count as gone at once.
HangUpWatch::HangUpWatch(int in, int out)
    : in_(in >= 0 && fcntl(in, F_GETFD) != -1 ? in : -1), out_(can_go_away(out) ? out : -1) {}

void HangUpWatch::add_to(std::vector<pollfd>& fds) {
  first_ = fds.size();
  if (in_ >= 0) {
    fds.push_back(pollfd{in_, POLLIN, 0});
  }
  if (out_ >= 0) {
    fds.push_back(pollfd{out_, 0, 0});
  }
  count_ = fds.size() - first_;
}

bool HangUpWatch::gone(const std::vector<pollfd>& fds) {
  // Descriptors others append after add_to lie outside this range, so their hang-ups are not
  // counted.
  for (std::size_t i = first_; i < first_ + count_ && i < fds.size(); ++i) {
    if ((fds[i].revents & kGone) != 0) {
      gone_ = true;
    }
  }
  return gone_;
}

bool HangUpWatch::gone_now() {
  std::vector<pollfd> fds;
  add_to(fds);
  if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0) {
    return gone(fds);
  }
  return gone_;
}

bool reader_gone(int error) { return error == EIO || error == EPIPE; }

}  // namespace sim::live
