#pragma once
// The GDB remote protocol, one packet at a time, for one connected debugger: queries, registers,
// memory, break- and watchpoints, steps and continues. It holds no socket; the server feeds it
// packets and sends what it answers. Continuing only marks the session as running: whoever runs
// the target reports the stop back with stopped().
//
// Every malformed packet gets an error reply (`E01` bad arguments, `E02` memory not accessible,
// `E03` no such register or point, `E04` no room for another point); unknown packets get the
// empty reply the protocol asks for.
//
// Breakpoints: the address with bit 0 cleared (the Thumb bit), as the core's breakpoint unit
// compares it; at most kMaxBreakpoints, and kMaxWatchpoints watchpoints. The session remembers
// the points its debugger set, so that end() can take them all away again.
//
// Monitor words: OpenOCD's (reset halt|init|run, halt, resume) and the board's own (turn, send,
// screen, snapshot save|restore|list|drop), listed by 'monitor help'. A word that fails answers
// its reason on the console and then E01, so that gdb (and a script it runs) sees the failure.
// gdb keeps the registers it read until the target stops after a resume or step; the remote
// protocol gives a stub no way to tell it otherwise between two stops (a stop notification in
// all-stop mode is a protocol error to gdb). So the words that change the registers (a reset, a
// restore, a halt after running free) say so, and trivane.gdb hooks every 'monitor' command to
// make gdb read them again.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gdb/debug_target.hpp"

namespace sim::gdb {

// The target description gdb reads through qXfer:features:read (ARM M profile).
std::string_view target_xml();

class Session {
 public:
  using Log = std::function<void(const std::string&)>;
  static constexpr std::size_t kMaxBreakpoints = 64;
  static constexpr std::size_t kMaxWatchpoints = 16;
  // Named snapshots the target keeps at most, and the longest name (letters, digits, _ . -).
  static constexpr std::size_t kMaxSnapshots = 8;
  static constexpr std::size_t kMaxSnapshotName = 32;
  // The most bytes one 'monitor send' queues, and the most detents one 'monitor turn' turns.
  static constexpr std::size_t kMaxSend = 1024;
  static constexpr int kMaxTurn = 1000;

  // `log` hears why a memory access or a point was refused (each reason once), for the user.
  explicit Session(DebugTarget& target, Log log = {}) : target_(target), log_(std::move(log)) {}

  // Replies to one packet, in order (monitor output comes before its final reply). Empty when
  // the packet resumed the target: the reply is the stop reported later.
  std::vector<std::string> handle(std::string_view packet);

  bool running() const { return running_; }
  // The target stopped while running: halts the session and answers the stop reply to send.
  std::string stopped(const StopEvent& event);
  // Whether the target runs without the debugger waiting for it ('monitor resume', 'monitor reset
  // run'): until 'monitor halt', a resume or step of the debugger, or a stop of its own.
  bool free_running() const { return free_running_; }
  // The target stopped on its own while running free: it halts; the debugger waits for no reply,
  // so the stop goes to the log, and 'monitor halt' tells it too.
  void stopped_free(const StopEvent& event);
  // The debugger sent an interrupt (0x03). A running target stops: answers the stop reply to
  // send. A halted one (gdb steps one instruction at a time, so the interrupt often arrives
  // between two steps) keeps it for the next step or continue, which then stops at once with
  // SIGINT; answers nothing.
  std::optional<std::string> interrupt();

  // Set by QStartNoAckMode: from the next packet on, nothing is acknowledged.
  bool no_ack() const { return no_ack_; }
  // The debugger detached (the target should run on) or killed the target (the run ends).
  bool detached() const { return detached_; }
  bool killed() const { return killed_; }

  // The debugger has gone (detached, killed the target or lost the connection): removes every
  // break- and watchpoint it set, whatever state the target is in. Answers what it removed:
  // "", "1 breakpoint", "2 breakpoints and 1 watchpoint".
  std::string end();
  std::size_t points() const { return points_.size(); }

 private:
  std::vector<std::string> handle_query(std::string_view packet);
  std::vector<std::string> handle_v(std::string_view packet);
  std::vector<std::string> handle_point(std::string_view packet);
  std::vector<std::string> handle_monitor(std::string_view hex);
  // One monitor word: its console text, and whether it succeeded.
  struct Said {
    std::string text;
    bool ok = true;
  };
  Said monitor(const std::string& command);
  Said monitor_reset(std::string_view mode);
  Said monitor_halt();
  Said monitor_resume(std::string_view address);
  Said monitor_turn(std::string_view args);
  Said monitor_send(std::string_view args);
  Said monitor_snapshot(std::string_view args);
  std::string describe_stop(const StopEvent& event);
  std::vector<std::string> resume(bool step, std::string_view address);
  // bs and bc: synchronous, the target goes back within the history it keeps.
  std::vector<std::string> reverse(bool step);
  std::string stop_reply(const StopEvent& event) const;
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  // Logs `why` (once per reason) and answers the error reply.
  std::string time_text();
  std::string refused(const std::string& reply, const std::string& why);

  struct Placed {
    DebugTarget::Point point;
    std::uint32_t address;
    std::uint32_t length;
    bool operator==(const Placed&) const = default;
  };

  DebugTarget& target_;
  Log log_;
  std::vector<Placed> points_;
  std::set<std::string> told_;           // refusal reasons already logged
  std::optional<std::uint64_t> marked_;  // virtual time of the last 'monitor time'
  bool running_ = false;
  bool no_ack_ = false;
  bool detached_ = false;
  bool killed_ = false;
  bool peer_swbreak_ = false;
  bool interrupt_pending_ = false;
  bool free_running_ = false;
  std::optional<StopEvent> free_stop_;  // how a free run ended by itself, until 'monitor halt'
  StopEvent last_stop_{};               // halted when the debugger connects, as after a step
};

}  // namespace sim::gdb
