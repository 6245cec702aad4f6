#pragma once
// The GDB remote protocol, one packet at a time, for one connected debugger: queries, registers,
// memory, break- and watchpoints, steps and continues. It holds no socket; the server feeds it
// packets and sends what it answers. Continuing only marks the session as running: whoever runs
// the target reports the stop back with stopped().
//
// Every malformed packet gets an error reply (`E01` bad arguments, `E02` memory not accessible,
// `E03` no such register or point); unknown packets get the empty reply the protocol asks for.

#include <string>
#include <string_view>
#include <vector>

#include "gdb/target.hpp"

namespace sim::gdb {

// The target description gdb reads through qXfer:features:read (ARM M profile).
std::string_view target_xml();

class Session {
 public:
  explicit Session(Target& target) : target_(target) {}

  // Replies to one packet, in order (monitor output comes before its final reply). Empty when
  // the packet resumed the target: the reply is the stop reported later.
  std::vector<std::string> handle(std::string_view packet);

  bool running() const { return running_; }
  // The target stopped while running: halts the session and answers the stop reply to send.
  std::string stopped(const StopEvent& event);

  // Set by QStartNoAckMode: from the next packet on, nothing is acknowledged.
  bool no_ack() const { return no_ack_; }
  // The debugger detached (the target should run on) or killed the target (the run ends).
  bool detached() const { return detached_; }
  bool killed() const { return killed_; }

 private:
  std::vector<std::string> handle_query(std::string_view packet);
  std::vector<std::string> handle_v(std::string_view packet);
  std::vector<std::string> handle_point(std::string_view packet);
  std::vector<std::string> handle_monitor(std::string_view hex);
  std::vector<std::string> resume(bool step, std::string_view address);
  std::string stop_reply(const StopEvent& event) const;
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);

  Target& target_;
  bool running_ = false;
  bool no_ack_ = false;
  bool detached_ = false;
  bool killed_ = false;
  bool peer_swbreak_ = false;
  StopEvent last_stop_{};  // halted when the debugger connects, as after a step
};

}  // namespace sim::gdb
