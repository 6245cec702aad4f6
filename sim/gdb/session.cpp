#include "gdb/session.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include "gdb/packet.hpp"
#include "scenario/screen_text.hpp"
#include "scenario/script.hpp"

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
    case 'b':
      // bs, bc: reverse step and continue, on a target with a history.
      if (!target_.can_reverse() || (args != "s" && args != "c")) {
        return {""};
      }
      return reverse(args == "s");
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
    char reply[200];
    std::snprintf(reply, sizeof reply,
                  "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
                  "vContSupported+%s",
                  PacketReader::kMaxPayload,
                  target_.can_reverse() ? ";ReverseStep+;ReverseContinue+" : "");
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
  const Said said = monitor(command);
  std::vector<std::string> replies;
  // A long text (the help, a screen) goes out in console packets that each fit a packet.
  constexpr std::size_t kPiece = PacketReader::kMaxPayload / 2 - 1;
  for (std::size_t at = 0; at < said.text.size(); at += kPiece) {
    replies.push_back(console(std::string_view(said.text).substr(at, kPiece)));
  }
  replies.push_back(said.ok ? "OK" : kBadArguments);
  return replies;
}

namespace {

// The first word of `text` and the rest after the spaces that follow it.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    return {{}, {}};
  }
  text.remove_prefix(start);
  const std::size_t space = text.find(' ');
  const std::string_view word = text.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view{} : text.substr(space);
  const std::size_t next = rest.find_first_not_of(' ');
  rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
  while (!rest.empty() && rest.back() == ' ') {
    rest.remove_suffix(1);
  }
  return {word, rest};
}

std::optional<long> parse_integer(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
  }
  long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return value;
}

std::string pc_text(std::uint32_t pc) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", pc);
  return text;
}

bool valid_snapshot_name(std::string_view name) {
  return !name.empty() && name.size() <= Session::kMaxSnapshotName &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' ||
                  c == '-';
         });
}

// What the words that change the registers add, since gdb keeps the ones it read.
constexpr std::string_view kRegistersNote =
    "; gdb reads the new registers after 'maintenance flush register-cache' (trivane.gdb does "
    "that after every monitor command)\n";

}  // namespace

Session::Said Session::monitor(const std::string& command) {
  const auto [word, rest] = split_word(command);
  if (word == "help" || word.empty()) {
    char limits[320];
    std::snprintf(limits, sizeof limits,
                  "The stub keeps up to %zu breakpoints and %zu watchpoints; they go away with "
                  "the debugger. Up to %zu snapshots, named with up to %zu letters, digits, "
                  "'_', '.' or '-'.\n",
                  kMaxBreakpoints, kMaxWatchpoints, kMaxSnapshots, kMaxSnapshotName);
    return {
        "monitor help                  this list\n"
        "monitor reset [halt|init]     power the board on again, halted at the reset vector; "
        "flash keeps what it holds (init: the same, the board has no init procedure)\n"
        "monitor reset run             the same, and the board runs (without gdb waiting) "
        "until 'monitor halt'\n"
        "monitor halt                  halt a board that runs without gdb waiting\n"
        "monitor resume [ADDRESS]      let the board run (from ADDRESS) without gdb "
        "waiting, until 'monitor halt'\n"
        "monitor turn KNOB DETENTS     turn knob 0-2 by DETENTS (negative: counter-"
        "clockwise) as the board runs\n"
        "monitor send \"TEXT\"         send TEXT on the serial line as the board runs "
        "(escapes \\r \\n \\t \\\\ \\\" \\xHH)\n"
        "monitor screen                what the display shows\n"
        "monitor snapshot save NAME    keep the whole board (flash included) under NAME\n"
        "monitor snapshot restore NAME put the board back as it was saved\n"
        "monitor snapshot list|drop NAME  the snapshots kept; forget one\n"
        "monitor time                  virtual time and cycle count, and the cycles since "
        "the last 'monitor time'\n"
        "Memory: flash, SRAM and every register whose read has no side effect; a read that "
        "would\nchange the chip (the receive FIFO) is refused, and the simulator's log says "
        "why.\n" +
        std::string(limits) +
        (target_.history_command("help") ? target_.history_command("help")->text : "")};
  }
  if (word == "reset") {
    return monitor_reset(rest);
  }
  if (word == "halt" && rest.empty()) {
    return monitor_halt();
  }
  if (word == "resume") {
    return monitor_resume(rest);
  }
  if (word == "turn") {
    return monitor_turn(rest);
  }
  if (word == "send") {
    return monitor_send(rest);
  }
  if (word == "screen" && rest.empty()) {
    // Stamped in the board clock's cycles, which the screen's time is counted in.
    const std::uint64_t now = target_.cycles();
    const Cycles at = target_.clock_hz() == kCpuHz
                          ? now
                          : static_cast<Cycles>(static_cast<double>(now) * kCpuHz /
                                                static_cast<double>(target_.clock_hz()));
    return {scenario::framed_screen(target_.screen(), at)};
  }
  if (word == "snapshot") {
    return monitor_snapshot(rest);
  }
  if (word == "time" && rest.empty()) {
    return {time_text()};
  }
  if (const std::optional<HistoryAnswer> answer = target_.history_command(command)) {
    return {answer->text, answer->ok};
  }
  return {"unknown monitor command '" + command + "'; try 'monitor help'\n", false};
}

Session::Said Session::monitor_reset(std::string_view mode) {
  if (mode != "" && mode != "halt" && mode != "init" && mode != "run") {
    return {"reset: unknown mode '" + std::string(mode) + "'; reset halt, init or run\n", false};
  }
  if (!target_.reset()) {
    return {"reset: not possible on this target\n", false};
  }
  last_stop_ = StopEvent{};
  free_stop_.reset();
  const std::string name = mode.empty() ? "reset" : "reset " + std::string(mode);
  if (mode == "run") {
    free_running_ = true;
    return {name +
            ": the board is back at power-on and runs until 'monitor halt'; flash keeps "
            "what it holds\n"};
  }
  free_running_ = false;
  return {name +
          ": the board is back at power-on, halted at the reset vector; flash keeps what it "
          "holds" +
          std::string(kRegistersNote)};
}

std::string Session::describe_stop(const StopEvent& event) {
  const std::string pc = pc_text(target_.read_register(kPcRegister));
  switch (event.reason) {
    case StopEvent::Reason::kBreakpoint:
      return "at a breakpoint, pc " + pc;
    case StopEvent::Reason::kWatchpoint:
      return "on a watchpoint at " + pc_text(event.address) + ", pc " + pc;
    case StopEvent::Reason::kFault:
      return "on a fault (" + event.what + "), pc " + pc;
    case StopEvent::Reason::kHistoryStart:
      return "at the start of the history, pc " + pc;
    case StopEvent::Reason::kStep:
    case StopEvent::Reason::kInterrupt:
      break;
  }
  return "at pc " + pc;
}

Session::Said Session::monitor_halt() {
  if (free_running_) {
    free_running_ = false;
    last_stop_ = StopEvent{StopEvent::Reason::kInterrupt, 0, StopEvent::Watch::kAccess, {}};
    return {"halt: the board halted " + describe_stop(last_stop_) + std::string(kRegistersNote)};
  }
  if (free_stop_) {
    const StopEvent stop = *free_stop_;
    free_stop_.reset();
    return {"halt: the board had stopped by itself " + describe_stop(stop) +
            std::string(kRegistersNote)};
  }
  return {"halt: the board is halted " + describe_stop(last_stop_) + "\n"};
}

Session::Said Session::monitor_resume(std::string_view address) {
  if (!address.empty()) {
    const auto a = parse_hex_number(address.starts_with("0x") ? address.substr(2) : address);
    if (!a || *a > 0xFFFFFFFFu) {
      return {"resume: bad address '" + std::string(address) + "' (hex, like 0x4e4)\n", false};
    }
    target_.write_register(kPcRegister, static_cast<std::uint32_t>(*a));
  }
  free_running_ = true;
  free_stop_.reset();
  return {"resume: the board runs from pc " + pc_text(target_.read_register(kPcRegister)) +
          " until 'monitor halt' (gdb is not waiting for it)\n"};
}

Session::Said Session::monitor_turn(std::string_view args) {
  const auto [knob_word, rest] = split_word(args);
  const auto [detents_word, extra] = split_word(rest);
  const auto knob = parse_integer(knob_word);
  const auto detents = parse_integer(detents_word);
  if (!knob || !detents || !extra.empty()) {
    return {"turn: expected 'turn KNOB DETENTS', e.g. 'turn 1 -3'; got 'turn " + std::string(args) +
                "'\n",
            false};
  }
  if (*knob < 0 || *knob >= kKnobs) {
    return {"turn: knob " + std::string(knob_word) + " is out of range 0 to " +
                std::to_string(kKnobs - 1) + "\n",
            false};
  }
  if (*detents == 0 || *detents < -kMaxTurn || *detents > kMaxTurn) {
    return {"turn: detents " + std::string(detents_word) + " is out of range: 1 to " +
                std::to_string(kMaxTurn) + " either way\n",
            false};
  }
  if (!target_.turn(static_cast<int>(*knob), static_cast<int>(*detents))) {
    return {"turn: " + target_.error() + "\n", false};
  }
  const long n = *detents < 0 ? -*detents : *detents;
  return {"turn: knob " + std::to_string(*knob) + " turns " + std::to_string(n) + " detent" +
          (n == 1 ? "" : "s") + (*detents > 0 ? " clockwise" : " counter-clockwise") +
          (running_ || free_running_ ? "\n" : " once the board runs\n")};
}

Session::Said Session::monitor_send(std::string_view args) {
  // The text ends at the first quote that no backslash escapes, which must be the last character.
  std::size_t close = std::string_view::npos;
  for (std::size_t i = 1; i < args.size() && close == std::string_view::npos; ++i) {
    if (args[i] == '\\') {
      ++i;
    } else if (args[i] == '"') {
      close = i;
    }
  }
  if (args.empty() || args.front() != '"' || close != args.size() - 1) {
    return {"send: expected a text in double quotes, e.g. send \"hello\\r\"; got 'send " +
                std::string(args) + "'\n",
            false};
  }
  std::string text;
  try {
    text = scenario::parse_text(args.substr(1, args.size() - 2));
  } catch (const std::invalid_argument& e) {
    return {std::string("send: ") + e.what() + "\n", false};
  }
  if (text.empty()) {
    return {"send: the text is empty: nothing to send\n", false};
  }
  if (text.size() > kMaxSend) {
    return {"send: " + std::to_string(text.size()) + " bytes is more than the " +
                std::to_string(kMaxSend) + " one send takes\n",
            false};
  }
  if (!target_.send(std::vector<std::uint8_t>(text.begin(), text.end()))) {
    return {"send: " + target_.error() + "\n", false};
  }
  return {"send: " + std::to_string(text.size()) + " byte" + (text.size() == 1 ? "" : "s") +
          " queued for the serial line" +
          (running_ || free_running_ ? "\n" : "; they go out once the board runs\n")};
}

Session::Said Session::monitor_snapshot(std::string_view args) {
  const auto [verb, rest] = split_word(args);
  const auto [name, extra] = split_word(rest);
  if (verb == "list" && rest.empty()) {
    const std::vector<std::string> names = target_.snapshots();
    std::string text = "snapshot: " + std::to_string(names.size()) + " of " +
                       std::to_string(kMaxSnapshots) + " kept";
    for (const std::string& n : names) {
      text += (&n == &names.front() ? ": " : ", ") + n;
    }
    return {text + "\n"};
  }
  if ((verb != "save" && verb != "restore" && verb != "drop") || !extra.empty()) {
    return {"snapshot: expected 'snapshot save|restore|drop NAME' or 'snapshot list'\n", false};
  }
  if (!valid_snapshot_name(name)) {
    return {"snapshot: bad name '" + std::string(name) + "': 1 to " +
                std::to_string(kMaxSnapshotName) + " letters, digits, '_', '.' or '-'\n",
            false};
  }
  const std::string n(name);
  const std::vector<std::string> names = target_.snapshots();
  const bool known = std::find(names.begin(), names.end(), n) != names.end();
  if (verb == "save") {
    if (!known && names.size() >= kMaxSnapshots) {
      return {"snapshot: " + std::to_string(kMaxSnapshots) +
                  " snapshots are kept already; drop one first (snapshot list)\n",
              false};
    }
    if (!target_.save_snapshot(n)) {
      return {"snapshot: " + target_.error() + "\n", false};
    }
    return {"snapshot: saved '" + n + "' at cycle " + std::to_string(target_.cycles()) +
            (known ? " (replacing the one of that name)\n" : "\n")};
  }
  if (!known) {
    return {"snapshot: no snapshot named '" + n + "' (snapshot list)\n", false};
  }
  if (verb == "drop") {
    target_.drop_snapshot(n);
    return {"snapshot: dropped '" + n + "'\n"};
  }
  if (!target_.restore_snapshot(n)) {
    return {"snapshot: " + target_.error() + "\n", false};
  }
  free_running_ = false;
  free_stop_.reset();
  last_stop_ = StopEvent{};
  return {"snapshot: restored '" + n + "': the board is back at cycle " +
          std::to_string(target_.cycles()) + ", halted" + std::string(kRegistersNote)};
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
    const std::uint64_t d = *marked_ - now;
    std::snprintf(text + n, rest,
                  "; the board was reset since the last 'monitor time', or went back in time: "
                  "it stands %llu cycles (%.3f us) before it\n",
                  static_cast<unsigned long long>(d), static_cast<double>(d) / hz * 1e6);
  }
  marked_ = now;
  return text;
}

std::vector<std::string> Session::resume(bool step, std::string_view address) {
  // The debugger takes the target back from running free.
  free_running_ = false;
  free_stop_.reset();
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

std::vector<std::string> Session::reverse(bool step) {
  if (interrupt_pending_) {
    interrupt_pending_ = false;
    last_stop_ = StopEvent{StopEvent::Reason::kInterrupt, 0, StopEvent::Watch::kAccess, {}};
    return {stop_reply(last_stop_)};
  }
  last_stop_ = step ? target_.step_back() : target_.continue_back();
  return {stop_reply(last_stop_)};
}

std::string Session::stopped(const StopEvent& event) {
  running_ = false;
  last_stop_ = event;
  return stop_reply(event);
}

void Session::stopped_free(const StopEvent& event) {
  free_running_ = false;
  free_stop_ = event;
  last_stop_ = event;
  if (log_) {
    log_("gdb: the board, running free, stopped " + describe_stop(event) +
         "; 'monitor halt' tells gdb");
  }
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
    case StopEvent::Reason::kHistoryStart:
      // gdb says "No more reverse-execution history." and shows where the board stands.
      return "T05replaylog:begin;";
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
