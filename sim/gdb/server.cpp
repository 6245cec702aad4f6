#include "gdb/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::gdb {
namespace {

// How long a turned-away connection may take to send its first packet and read the answer.
constexpr auto kRefusalGrace = std::chrono::seconds(2);

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string peer_name(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

Server::Server(DebugTarget& target, int port, Log log) : target_(target), log_(std::move(log)) {
  if (port < 0 || port > 65535) {
    throw std::runtime_error("gdb port " + std::to_string(port) + " is not a TCP port (0-65535)");
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    throw std::runtime_error(std::string("gdb: cannot open a socket: ") + std::strerror(errno));
  }
  const int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Loopback only: the debugger port gives full control of the board.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 1) != 0) {
    const std::string reason = std::strerror(errno);
    close(listener_);
    throw std::runtime_error("gdb: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             reason);
  }
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  set_nonblocking(listener_);
}

Server::~Server() {
  if (client_ >= 0) {
    close(client_);
  }
  for (const Refused& r : refused_) {
    close(r.fd);
  }
  close(listener_);
}

bool Server::target_running() const {
  if (!session_) {
    return !waiting_;
  }
  return session_->running() || session_->free_running();
}

void Server::add_poll_fds(std::vector<pollfd>& fds) const {
  fds.push_back(pollfd{listener_, POLLIN, 0});
  if (client_ >= 0) {
    fds.push_back(pollfd{client_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
  }
  for (const Refused& r : refused_) {
    fds.push_back(pollfd{r.fd, POLLIN, 0});
  }
}

void Server::service() {
  // The connected debugger first: one that has just closed its connection makes room for the
  // next before that is accepted.
  if (client_ >= 0) {
    read_client();
  }
  accept_client();
  if (client_ >= 0) {
    read_client();
  }
  if (client_ >= 0) {
    flush();
  }
  service_refused();
}

void Server::accept_client() {
  for (;;) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      return;
    }
    if (client_ >= 0) {
      refuse(fd, peer_name(address));
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    session_ = std::make_unique<Session>(target_, log_);
    reader_ = PacketReader{};
    out_.clear();
    last_packet_.clear();
    client_name_ = peer_name(address);
    waiting_ = false;
    log_("gdb: debugger connected from " + client_name_ + "; target halted");
  }
}

void Server::refuse(int fd, const std::string& peer) {
  log_("gdb: refused a second debugger from " + peer + " (the one from " + client_name_ +
       " is connected)");
  refused_.push_back(
      Refused{fd, PacketReader{}, false, std::chrono::steady_clock::now() + kRefusalGrace});
}

void Server::service_refused() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(refused_, [&](Refused& r) {
    char buffer[1024];
    bool done = now >= r.deadline;
    for (;;) {
      const ssize_t n = recv(r.fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        done |= n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
      }
      std::string_view data(buffer, static_cast<std::size_t>(n));
      while (!data.empty() && !r.answered) {
        std::size_t used = 0;
        const auto event = r.reader.feed(data, used);
        data.remove_prefix(used);
        if (event && event->kind == PacketReader::Event::Kind::kPacket) {
          // gdb prints a textual error reply to its first packet ("Remote failure reply: ...").
          const std::string reply = "+" + frame(
                                              "E.trivane-sim serves one debugger at a time; "
                                              "the one from " +
                                              client_name_ + " is connected");
          send(r.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          // Closing only the sending side: unread input at close() would reset the connection
          // and lose the reply.
          shutdown(r.fd, SHUT_WR);
          r.answered = true;
        }
      }
    }
    if (done) {
      close(r.fd);
    }
    return done;
  });
}

void Server::drop_client(const std::string& why) {
  if (client_ < 0) {
    return;
  }
  close(client_);
  client_ = -1;
  out_.clear();
  const std::string removed = session_->end();
  session_.reset();
  std::string text = "gdb: " + why;
  if (!removed.empty()) {
    text += "; removed the " + removed + " it had set";
  }
  if (quit_) {
    text += "; the run ends";
  } else if (const std::string halted = target_.halted_by(); !halted.empty()) {
    text += "; the target stays halted: " + halted;
  } else {
    text += "; target runs on";
  }
  log_(text);
}

void Server::read_client() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
    if (n == 0) {
      drop_client("debugger disconnected");
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        drop_client(std::string("connection lost: ") + std::strerror(errno));
      }
      return;
    }
    std::string_view data(buffer, static_cast<std::size_t>(n));
    while (!data.empty() && client_ >= 0) {
      std::size_t used = 0;
      const auto event = reader_.feed(data, used);
      data.remove_prefix(used);
      if (event) {
        on_event(*event);
      }
    }
    if (client_ < 0) {
      return;
    }
  }
}

void Server::on_event(const PacketReader::Event& event) {
  using Kind = PacketReader::Event::Kind;
  switch (event.kind) {
    case Kind::kAck:
      return;
    case Kind::kNack:
      if (!last_packet_.empty()) {
        send_raw(last_packet_);
      }
      return;
    case Kind::kInterrupt:
      if (const auto reply = session_->interrupt()) {
        send_packet(*reply);
      }
      return;
    case Kind::kBadChecksum:
      if (!session_->no_ack()) {
        send_raw("-");
      }
      return;
    case Kind::kOverflow:
      if (!session_->no_ack()) {
        send_raw("+");
      }
      send_packet("E01");
      return;
    case Kind::kPacket:
      break;
  }
  const bool acked = !session_->no_ack();
  if (acked) {
    send_raw("+");
  }
  for (const std::string& reply : session_->handle(event.payload)) {
    send_packet(reply);
  }
  if (session_->killed()) {
    quit_ = true;
    flush();
    drop_client("debugger killed the target");
  } else if (session_->detached()) {
    flush();
    drop_client("debugger detached");
  }
}

void Server::report_stop(const StopEvent& event) {
  if (session_ && session_->running()) {
    send_packet(session_->stopped(event));
    flush();
  } else if (session_ && session_->free_running()) {
    session_->stopped_free(event);
  }
}

void Server::send_packet(const std::string& payload) {
  last_packet_ = frame(payload);
  send_raw(last_packet_);
}

void Server::send_raw(const std::string& bytes) { out_ += bytes; }

void Server::flush() {
  while (!out_.empty() && client_ >= 0) {
    const ssize_t n = send(client_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return;
      }
      drop_client(std::string("connection lost: ") + std::strerror(errno));
      return;
    }
    out_.erase(0, static_cast<std::size_t>(n));
  }
}

}  // namespace sim::gdb
