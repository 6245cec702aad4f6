#pragma once
// A GDB remote protocol server on a TCP port of the loopback interface (127.0.0.1 only), for one
// debugger at a time: a second one gets an error reply saying why (gdb prints it) to its first
// packet, and is closed. It never blocks: the run loop polls its descriptors and calls service()
// when any is ready.
//
// A debugger that connects halts the target; while it is connected the target runs only when
// the debugger continues it (or lets it run free with 'monitor resume'). When it detaches, kills
// the target or goes away, every break- and watchpoint it set is removed and the target runs on,
// unless a fault holds it halted. With hold_until_attached() the target stays halted until the
// first debugger connects, as an emulator started to wait for one does.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gdb/debug_target.hpp"
#include "gdb/packet.hpp"
#include "gdb/session.hpp"

namespace sim::gdb {

class Server {
 public:
  using Log = std::function<void(const std::string&)>;

  // Listens on 127.0.0.1:`port`; port 0 picks a free one (see port()). Throws
  // std::runtime_error naming the port and the reason when it cannot listen.
  Server(DebugTarget& target, int port, Log log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // The target stays halted until a debugger connects (then as with any debugger).
  void hold_until_attached() { waiting_ = !session_; }
  bool waiting() const { return waiting_; }
  bool connected() const { return client_ >= 0; }
  // Whether the target may run: true without a debugger (unless held for one), or while the
  // debugger continues it or lets it run free.
  bool target_running() const;
  // The debugger killed the target: the run should end.
  bool quit_requested() const { return quit_; }

  // Descriptors to wait on, with the events this server wants.
  void add_poll_fds(std::vector<pollfd>& fds) const;
  // Accepts, reads and answers whatever is ready; never blocks.
  void service();
  // The target stopped on its own (breakpoint, watchpoint, fault) while the debugger let it run.
  void report_stop(const StopEvent& event);

 private:
  // A connection turned away: its first packet is answered with the reason, then it is closed
  // once the peer has read that (or after a grace period).
  struct Refused {
    int fd;
    PacketReader reader;
    bool answered;
    std::chrono::steady_clock::time_point deadline;
  };

  void accept_client();
  void refuse(int fd, const std::string& peer);
  void service_refused();
  void drop_client(const std::string& why);
  void read_client();
  void flush();
  void send_packet(const std::string& payload);
  void send_raw(const std::string& bytes);
  void on_event(const PacketReader::Event& event);

  DebugTarget& target_;
  Log log_;
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
  bool quit_ = false;
  bool waiting_ = false;
  std::unique_ptr<Session> session_;
  PacketReader reader_;
  std::string out_;
  std::string last_packet_;
  std::string client_name_;
  std::vector<Refused> refused_;
};

}  // namespace sim::gdb
