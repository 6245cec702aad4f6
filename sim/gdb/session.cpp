#include "gdb/session.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

#include "gdb/packet.hpp"

namespace sim::gdb {
namespace {

constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
</target>
)";

// Largest memory read in one packet: its reply, two hex digits a byte, fills the packet size
// announced in qSupported (which counts the payload, not the framing). Writes need no limit of
// their own: the reader takes no longer packet, and the data must match the stated length.
constexpr std::size_t kMaxRead = PacketReader::kMaxPayload / 2;

const std::string kBadArguments = "E01";
const std::string kNoAccess = "E02";
const std::string kNoSuchThing = "E03";
const std::string kNoRoom = "E04";

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// "ADDR,LEN" (hex): the address and length of a memory or point request.
bool parse_address_length(std::string_view args, std::uint32_t& address, std::uint32_t& length) {
  const std::size_t comma = args.find(',');
  if (comma == std::string_view::npos) {
    return false;
  }
  const auto a = parse_hex_number(args.substr(0, comma));
  const auto l = parse_hex_number(args.substr(comma + 1));
  if (!a || !l || *a > 0xFFFFFFFFu || *l > 0xFFFFFFFFu) {
    return false;
  }
  address = static_cast<std::uint32_t>(*a);
  length = static_cast<std::uint32_t>(*l);
  return true;
}

std::optional<unsigned> parse_register_number(std::string_view hex) {
  const auto n = parse_hex_number(hex);
  if (!n || *n >= kRegisterCount) {
    return std::nullopt;
  }
  return static_cast<unsigned>(*n);
}

std::string console(std::string_view text) { return "O" + to_hex(text); }

}  // namespace

std::string_view target_xml() { return kTargetXml; }

std::vector<std::string> Session::handle(std::string_view packet) {
  if (packet.empty()) {
    return {""};
  }
  const char command = packet[0];
  const std::string_view args = packet.substr(1);
  switch (command) {
    case '?':
      return {stop_reply(last_stop_)};
    case 'g': {
      std::string out;
      for (unsigned n = 0; n < kRegisterCount; ++n) {
        out += reg_hex(target_.read_register(n));
      }
      return {out};
    }
    case 'G': {
      if (args.size() != kRegisterCount * 8) {
        return {kBadArguments};
      }
      std::uint32_t values[kRegisterCount];
      for (unsigned n = 0; n < kRegisterCount; ++n) {
        const auto v = parse_reg_hex(args.substr(n * 8, 8));
        if (!v) {
          return {kBadArguments};
        }
        values[n] = *v;
      }
      for (unsigned n = 0; n < kRegisterCount; ++n) {
        target_.write_register(n, values[n]);
      }
      return {"OK"};
    }
    case 'p': {
      const auto n = parse_register_number(args);
      if (!n) {
        return {parse_hex_number(args) ? kNoSuchThing : kBadArguments};
      }
      return {reg_hex(target_.read_register(*n))};
    }
    case 'P': {
      const std::size_t eq = args.find('=');
      if (eq == std::string_view::npos) {
        return {kBadArguments};
      }
      const auto value = parse_reg_hex(args.substr(eq + 1));
      if (!value || !parse_hex_number(args.substr(0, eq))) {
        return {kBadArguments};
      }
      const auto n = parse_register_number(args.substr(0, eq));
      if (!n) {
        return {kNoSuchThing};
      }
      target_.write_register(*n, *value);
      return {"OK"};
    }
    case 'm':
      return {read_memory(args)};
    case 'M':
      return {write_memory(args, false)};
    case 'X':
      return {write_memory(args, true)};
    case 'c':
      return resume(false, args);
    case 's':
      return resume(true, args);
    case 'C':
    case 'S': {
      // Continue or step with a signal: the signal has no meaning on this target.
      const std::size_t semi = args.find(';');
      const std::string_view address =
          semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
      if (!parse_hex_number(args.substr(0, semi))) {
        return {kBadArguments};
      }
      return resume(command == 'S', address);
    }
    case 'Z':
    case 'z':
      return handle_point(packet);
    case 'H':
    case 'T':
      // One thread of execution: every thread selection names it, and it is always alive.
      return {"OK"};
    case 'D':
      detached_ = true;
      running_ = true;
      return {"OK"};
    case 'k':
      killed_ = true;
      return {};
    case 'q':
    case 'Q':
      return handle_query(packet);
    case 'v':
      return handle_v(packet);
    default:
      return {""};
  }
}

std::vector<std::string> Session::handle_query(std::string_view packet) {
  if (starts_with(packet, "qSupported")) {
    peer_swbreak_ = packet.find("swbreak+") != std::string_view::npos;
    char reply[160];
    std::snprintf(reply, sizeof reply,
                  "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
                  "vContSupported+",
                  PacketReader::kMaxPayload);
    return {reply};
  }
  if (packet == "QStartNoAckMode") {
    no_ack_ = true;
    return {"OK"};
  }
  if (packet == "qAttached") {
    return {"1"};
  }
  if (packet == "qC") {
    return {"QC1"};
  }
  if (packet == "qfThreadInfo") {
    return {"m1"};
  }
  if (packet == "qsThreadInfo") {
    return {"l"};
  }
  if (packet == "qSymbol::") {
    return {"OK"};
  }
  constexpr std::string_view kXfer = "qXfer:features:read:";
  if (starts_with(packet, kXfer)) {
    const std::string_view rest = packet.substr(kXfer.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      return {kBadArguments};
    }
    if (rest.substr(0, colon) != "target.xml") {
      return {"E00"};
    }
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    if (!parse_address_length(rest.substr(colon + 1), offset, length)) {
      return {kBadArguments};
    }
    const std::string_view xml = target_xml();
    if (offset >= xml.size()) {
      return {"l"};
    }
    const std::string_view part = xml.substr(offset, length);
    const bool last = offset + part.size() >= xml.size();
    return {(last ? "l" : "m") + escape(part)};
  }
  constexpr std::string_view kRcmd = "qRcmd,";
  if (starts_with(packet, kRcmd)) {
    return handle_monitor(packet.substr(kRcmd.size()));
  }
  return {""};
}

std::vector<std::string> Session::handle_v(std::string_view packet) {
  if (packet == "vCont?") {
    return {"vCont;c;C;s;S"};
  }
  if (starts_with(packet, "vCont;")) {
    // Actions for threads, the first that applies wins; with one thread, the first action does.
    std::string_view action = packet.substr(6);
    action = action.substr(0, action.find(';'));
    action = action.substr(0, action.find(':'));
    if (action == "c" || (action.size() == 3 && action[0] == 'C')) {
      return resume(false, {});
    }
    if (action == "s" || (action.size() == 3 && action[0] == 'S')) {
      return resume(true, {});
    }
    return {kBadArguments};
  }
  if (starts_with(packet, "vKill")) {
    killed_ = true;
    return {"OK"};
  }
  // vMustReplyEmpty and every other v packet this server does not know.
  return {""};
}

std::vector<std::string> Session::handle_point(std::string_view packet) {
  // Ztype,addr,kind
  const bool insert = packet[0] == 'Z';
  if (packet.size() < 3 || packet[2] != ',') {
    return {kBadArguments};
  }
  DebugTarget::Point point;
  switch (packet[1]) {
    case '0':
      point = DebugTarget::Point::kSoftware;
      break;
    case '1':
      point = DebugTarget::Point::kHardware;
      break;
    case '2':
      point = DebugTarget::Point::kWrite;
      break;
    case '3':
      point = DebugTarget::Point::kRead;
      break;
    case '4':
      point = DebugTarget::Point::kAccess;
      break;
    default:
      return {""};
  }
  std::string_view args = packet.substr(3);
  // Conditions and commands after ';' are gdb's own business here.
  args = args.substr(0, args.find(';'));
  std::uint32_t address = 0;
  std::uint32_t kind = 0;
  if (!parse_address_length(args, address, kind) || kind == 0) {
    return {kBadArguments};
  }
  const bool breakpoint =
      point == DebugTarget::Point::kSoftware || point == DebugTarget::Point::kHardware;
  if (breakpoint) {
    // The breakpoint unit ignores bit 0: gdb may name a Thumb function by its odd address.
    address &= ~1u;
  }
  const Placed placed{point, address, kind};
  const auto it = std::find(points_.begin(), points_.end(), placed);
  if (!insert) {
    if (it == points_.end() || !target_.remove_point(point, address, kind)) {
      return {kNoSuchThing};
    }
    points_.erase(it);
    return {"OK"};
  }
  if (it != points_.end()) {
    return {"OK"};  // a repeated packet: inserting is idempotent
  }
  const auto same_family = [&](const Placed& p) {
    return (p.point == DebugTarget::Point::kSoftware || p.point == DebugTarget::Point::kHardware) ==
           breakpoint;
  };
  const auto used =
      static_cast<std::size_t>(std::count_if(points_.begin(), points_.end(), same_family));
  if (used >= (breakpoint ? kMaxBreakpoints : kMaxWatchpoints)) {
    char text[96];
    std::snprintf(text, sizeof text, "no room for another %s: the stub keeps %zu",
                  breakpoint ? "breakpoint" : "watchpoint",
                  breakpoint ? kMaxBreakpoints : kMaxWatchpoints);
    return {refused(kNoRoom, text)};
  }
  if (!target_.insert_point(point, address, kind)) {
    return {refused(kNoAccess, target_.error())};
  }
  points_.push_back(placed);
  return {"OK"};
}

std::string Session::end() {
  std::size_t breakpoints = 0;
  for (const Placed& p : points_) {
    target_.remove_point(p.point, p.address, p.length);
    breakpoints +=
        p.point == DebugTarget::Point::kSoftware || p.point == DebugTarget::Point::kHardware;
  }
  const std::size_t watchpoints = points_.size() - breakpoints;
  points_.clear();
  const auto count = [](std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  if (breakpoints > 0 && watchpoints > 0) {
    return count(breakpoints, "breakpoint") + " and " + count(watchpoints, "watchpoint");
  }
  if (breakpoints > 0) {
    return count(breakpoints, "breakpoint");
  }
  return watchpoints > 0 ? count(watchpoints, "watchpoint") : std::string();
}

std::string Session::refused(const std::string& reply, const std::string& why) {
  if (log_ && !why.empty() && told_.insert(why).second) {
    log_("gdb: refused: " + why);
  }
  return reply;
}

std::vector<std::string> Session::handle_monitor(std::string_view hex) {
  std::string command;
  if (!from_hex(hex, command)) {
    return {kBadArguments};
  }
  if (command == "reset") {
    if (!target_.reset()) {
      return {console("reset: not possible on this target\n"), "OK"};
    }
    last_stop_ = StopEvent{StopEvent::Reason::kStep, 0, StopEvent::Watch::kAccess, {}};
    return {console("reset: the board is back at power-on, halted; flash keeps what it holds (gdb "
                    "shows the new registers "
                    "after 'maintenance flush register-cache')\n"),
            "OK"};
  }
  if (command == "time") {
    return {console(time_text()), "OK"};
  }
  if (command == "help" || command.empty()) {
    char limits[200];
    std::snprintf(limits, sizeof limits,
                  "The stub keeps up to %zu breakpoints and %zu watchpoints; they go away with "
                  "the debugger.\n",
                  kMaxBreakpoints, kMaxWatchpoints);
    return {console("monitor help   this list\n"
                    "monitor reset  power the board on again, halted at the reset vector; flash "
                    "keeps what it holds\n"
                    "monitor time   virtual time and cycle count, and the cycles since the last "
                    "'monitor time'\n"
                    "Memory: flash, SRAM and every register whose read has no side effect; a read "
                    "that would\nchange the chip (the receive FIFO) is refused, and the "
                    "simulator's log says why.\n" +
                    std::string(limits)),
            "OK"};
  }
  return {console("unknown monitor command '" + command + "'; try 'monitor help'\n"), "OK"};
}

std::string Session::time_text() {
  const std::uint64_t now = target_.cycles();
  const double hz = target_.clock_hz();
  char text[200];
  int n =
      std::snprintf(text, sizeof text, "t=%.9f s of virtual time, cycle %llu (%.0f MHz)",
                    static_cast<double>(now) / hz, static_cast<unsigned long long>(now), hz / 1e6);
  const auto rest = sizeof text - static_cast<std::size_t>(n);
  if (!marked_) {
    std::snprintf(text + n, rest, "\n");
  } else if (now >= *marked_) {
    const std::uint64_t d = now - *marked_;
    std::snprintf(text + n, rest, "; %llu cycles (%.3f us) since the last 'monitor time'\n",
                  static_cast<unsigned long long>(d), static_cast<double>(d) / hz * 1e6);
  } else {
    std::snprintf(text + n, rest, "; the board was reset since the last 'monitor time'\n");
  }
  marked_ = now;
  return text;
}

std::vector<std::string> Session::resume(bool step, std::string_view address) {
  if (!address.empty()) {
    const auto a = parse_hex_number(address);
    if (!a || *a > 0xFFFFFFFFu) {
      return {kBadArguments};
    }
    target_.write_register(kPcRegister, static_cast<std::uint32_t>(*a));
  }
  if (interrupt_pending_) {
    interrupt_pending_ = false;
    last_stop_ = StopEvent{StopEvent::Reason::kInterrupt, 0, StopEvent::Watch::kAccess, {}};
    return {stop_reply(last_stop_)};
  }
  if (step) {
    last_stop_ = target_.step();
    return {stop_reply(last_stop_)};
  }
  running_ = true;
  return {};
}

std::string Session::stopped(const StopEvent& event) {
  running_ = false;
  last_stop_ = event;
  return stop_reply(event);
}

std::optional<std::string> Session::interrupt() {
  if (running_) {
    return stopped(StopEvent{StopEvent::Reason::kInterrupt, 0, StopEvent::Watch::kAccess, {}});
  }
  interrupt_pending_ = true;
  return std::nullopt;
}

std::string Session::stop_reply(const StopEvent& event) const {
  char reply[64];
  switch (event.reason) {
    case StopEvent::Reason::kStep:
      return "S05";
    case StopEvent::Reason::kBreakpoint:
      return peer_swbreak_ ? "T05swbreak:;" : "S05";
    case StopEvent::Reason::kWatchpoint: {
      const char* kind = event.watch == StopEvent::Watch::kWrite  ? "watch"
                         : event.watch == StopEvent::Watch::kRead ? "rwatch"
                                                                  : "awatch";
      std::snprintf(reply, sizeof reply, "T05%s:%08x;", kind, event.address);
      return reply;
    }
    case StopEvent::Reason::kInterrupt:
      return "S02";
    case StopEvent::Reason::kFault:
      return "S0b";
  }
  return "S05";
}

std::string Session::read_memory(std::string_view args) {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  if (!parse_address_length(args, address, length)) {
    return kBadArguments;
  }
  if (length > kMaxRead) {
    char why[200];
    std::snprintf(why, sizeof why,
                  "m%.*s: a read of %u bytes does not fit a packet: its reply is %llu hex digits, "
                  "the packet size is %zu; at most %zu bytes a read",
                  static_cast<int>(args.size()), args.data(), length,
                  2ull * static_cast<unsigned long long>(length), PacketReader::kMaxPayload,
                  kMaxRead);
    return refused(kBadArguments, why);
  }
  std::vector<std::uint8_t> bytes(length);
  if (!target_.read_memory(address, bytes)) {
    return refused(kNoAccess, target_.error());
  }
  return to_hex(std::span<const std::uint8_t>(bytes));
}

std::string Session::write_memory(std::string_view args, bool binary) {
  const std::size_t colon = args.find(':');
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  if (colon == std::string_view::npos ||
      !parse_address_length(args.substr(0, colon), address, length)) {
    return kBadArguments;
  }
  std::string data;
  // The reader already resolved escapes of X packets.
  const std::string_view body = args.substr(colon + 1);
  if (binary) {
    data.assign(body);
  } else if (!from_hex(body, data)) {
    return kBadArguments;
  }
  if (data.size() != length) {
    return kBadArguments;
  }
  if (length == 0) {
    return "OK";
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  if (!target_.write_memory(address, std::span(bytes, data.size()))) {
    return refused(kNoAccess, target_.error());
  }
  return "OK";
}

}  // namespace sim::gdb
