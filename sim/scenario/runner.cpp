#include "scenario/runner.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "picture/picture.hpp"
#include "scenario/exit_codes.hpp"
#include "scenario/screen_text.hpp"

namespace scenario {

int exit_code(Outcome::Status status) {
  switch (status) {
    case Outcome::Status::kPassed:
      return kExitOk;
    case Outcome::Status::kFailed:
      return kExitFailed;
    case Outcome::Status::kFault:
      return kExitFault;
    case Outcome::Status::kError:
      return kExitUsage;
  }
  return kExitFault;
}

namespace {

std::uint32_t mask_of(unsigned size) { return size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1; }

// The values a variable holds: those of its type, signed or unsigned, of its size (a variable
// without debug information is taken as unsigned).
struct Range {
  std::int64_t lo;
  std::int64_t hi;
};
Range range_of(const sim::Board::Variable& v) {
  const std::int64_t bits = 8 * static_cast<std::int64_t>(v.size);
  if (v.is_signed) {
    return {-(std::int64_t{1} << (bits - 1)), (std::int64_t{1} << (bits - 1)) - 1};
  }
  return {0, (std::int64_t{1} << bits) - 1};
}

// Empty when the command's value fits the variable, else the reason.
std::string misfit(const Command& cmd, const sim::Board::Variable& v) {
  const Range r = range_of(v);
  if (cmd.value >= r.lo && cmd.value <= r.hi) {
    return "";
  }
  const std::string type = v.type.empty() ? "" : v.type + ", ";
  return "value " + std::to_string(cmd.value) + " does not fit " + cmd.name + " (" + type +
         std::to_string(v.size) + " byte" + (v.size == 1 ? "" : "s") + ": " + std::to_string(r.lo) +
         " to " + std::to_string(r.hi) + ")";
}

std::string shown_value(std::uint32_t raw, const sim::Board::Variable& v) {
  std::int64_t value = raw;
  if (v.is_signed && v.size < 8 && (raw >> (8 * v.size - 1) & 1) != 0) {
    value -= std::int64_t{1} << (8 * v.size);
  }
  char text[48];
  std::snprintf(text, sizeof text, "%lld (0x%0*x)", static_cast<long long>(value),
                static_cast<int>(2 * v.size), raw);
  if (v.type.find("char") != std::string::npos && raw >= 0x20 && raw < 0x7F) {
    return text + std::string(" '") + static_cast<char>(raw) + "'";
  }
  return text;
}

sim::Board::Variable resolve(const Command& cmd, const ScriptTarget& target) {
  sim::Board::Variable v = target.variable(cmd.name);
  if (const std::string why = misfit(cmd, v); !why.empty()) {
    throw std::invalid_argument(why);
  }
  return v;
}

}  // namespace

void check_variables(const Script& script, const ScriptTarget& target) {
  for (const Command& cmd : script.commands) {
    if (cmd.kind != Command::Kind::kExpectVar && cmd.kind != Command::Kind::kSetVar) {
      continue;
    }
    try {
      (void)resolve(cmd, target);
    } catch (const std::invalid_argument& e) {
      throw ScriptError(script.file, cmd.line, cmd.name_column, e.what());
    }
  }
}

void check_times(const Script& script, const ScriptTarget& target) {
  // The earliest time each command can start at: exact while only commands of a known length
  // have run, a lower bound after one whose length only the run shows.
  sim::Cycles earliest = target.now();
  bool exact = true;
  int last_at = 0;
  const auto add = [&](sim::Cycles d) {
    earliest = d > ~sim::Cycles{0} - earliest ? ~sim::Cycles{0} : earliest + d;
  };
  for (const Command& cmd : script.commands) {
    switch (cmd.kind) {
      case Command::Kind::kWait:
        add(cmd.time);
        break;
      case Command::Kind::kAt:
        if (earliest > cmd.time) {
          throw ScriptError(
              script.file, cmd.line, cmd.name_column,
              "the script is already at " + format_time(earliest) + (exact ? "" : " or later") +
                  " here" +
                  (last_at > 0 ? " (from the at on line " + std::to_string(last_at) + " on)" : "") +
                  ", past " + format_time(cmd.time));
        }
        earliest = cmd.time;
        exact = true;
        last_at = cmd.line;
        break;
      case Command::Kind::kTurn:
      case Command::Kind::kStep: {
        // Each phase step is followed by its interval, as the runner does it.
        const auto per = static_cast<sim::Cycles>(
            cmd.kind == Command::Kind::kTurn ? target.steps_per_detent(cmd.encoder) : 1);
        const auto steps = static_cast<sim::Cycles>(cmd.count < 0 ? -cmd.count : cmd.count) * per;
        if (steps != 0 && cmd.time > ~sim::Cycles{0} / steps) {
          add(~sim::Cycles{0});
        } else {
          add(steps * cmd.time);
        }
        break;
      }
      case Command::Kind::kSendBreak:
        // The line is held low for the duration, from now or from the end of what it still sends.
        add(cmd.time);
        exact = false;
        break;
      case Command::Kind::kSend:
      case Command::Kind::kSendError:
      case Command::Kind::kUntilRow:
      case Command::Kind::kUntilScreen:
        // Sends end when the serial line has sent them (nowait: at once), an until when the
        // screen shows its text: known when they run.
        if (!(cmd.kind == Command::Kind::kSend && cmd.nowait)) {
          exact = false;
        }
        break;
      case Command::Kind::kBaud:
      case Command::Kind::kFraming:
      case Command::Kind::kExpectRow:
      case Command::Kind::kExpectScreen:
      case Command::Kind::kBounce:
      case Command::Kind::kPrint:
      case Command::Kind::kExpectVar:
      case Command::Kind::kSetVar:
      case Command::Kind::kScreenshot:
      case Command::Kind::kFault:
      case Command::Kind::kDisplayCorner:
        break;
    }
  }
}

void write_picture(const ScriptTarget& target, const std::string& path) {
  sim::picture::Screen screen;
  screen.rows = target.screen();
  screen.glyphs = target.glyphs();
  sim::picture::write_png(sim::picture::render(screen), path);
}

Runner::Runner(ScriptTarget& target, std::ostream& out, std::uint64_t seed)
    : target_(target), out_(out), seed_(seed) {}

Outcome Runner::run(const Script& script) {
  file_ = script.file;
  outcome_ = Outcome{};
  misuses_before_ = target_.diagnostics().misuse_count();
  reports_seen_ = target_.diagnostics().reports().size();
  try {
    for (const Command& cmd : script.commands) {
      current_ = &cmd;
      execute(cmd);
    }
    current_ = nullptr;
    outcome_.end = target_.now();
  } catch (const Stopped&) {
  }
  target_.flush_reports();
  print_notes();
  return outcome_;
}

Outcome Runner::watch(sim::Cycles duration, const std::string& name) {
  file_ = name;
  current_ = nullptr;
  outcome_ = Outcome{};
  misuses_before_ = target_.diagnostics().misuse_count();
  reports_seen_ = target_.diagnostics().reports().size();
  const sim::Cycles end = target_.now() + duration;
  try {
    std::array<std::string, 4> shown = target_.screen();
    out_ << framed_screen(shown, target_.now()) << std::flush;
    std::uint64_t judged = target_.display_version();  // the version last shown or passed over
    const auto show_if_new = [&] {
      judged = target_.display_version();
      std::array<std::string, 4> now_shown = target_.screen();
      if (now_shown != shown) {
        shown = std::move(now_shown);
        out_ << framed_screen(shown, target_.screen_changed_at()) << std::flush;
      }
    };
    while (target_.now() < end) {
      sim::Cycles goal = std::min(end, target_.now() + kChunk);
      if (target_.display_version() != judged) {
        // Stop exactly where the change settles, so no settled state goes unseen.
        goal = std::min(goal, std::max(target_.now() + 1, target_.display_quiet_since() + kSettle));
      }
      run_to_display_change(goal);
      if (progress_) {
        progress_(target_.now(), end);
      }
      if (target_.display_version() != judged && settled()) {
        show_if_new();
      }
    }
    if (target_.display_version() != judged) {
      show_if_new();  // the screen at the end, settled or not
    }
    outcome_.end = target_.now();
  } catch (const Stopped&) {
  }
  target_.flush_reports();
  print_notes();
  return outcome_;
}

void Runner::execute(const Command& cmd) {
  using Kind = Command::Kind;
  switch (cmd.kind) {
    case Kind::kWait:
      advance_to(target_.now() + cmd.time);
      break;
    case Kind::kAt:
      if (target_.now() > cmd.time) {
        finish(Outcome::Status::kError,
               "the script is already at " + format_time(target_.now()) + ", past " +
                   format_time(cmd.time),
               cmd.name_column);
      }
      advance_to(cmd.time);
      break;
    case Kind::kBaud:
      target_.serial_bit_rate(cmd.bit_rate);
      break;
    case Kind::kFraming:
      target_.serial_framing(cmd.framing);
      break;
    case Kind::kSend: {
      const sim::Cycles end = target_.serial_send(cmd.bytes);
      if (!cmd.nowait) {
        advance_to(end);
      }
      break;
    }
    case Kind::kSendError:
      advance_to(target_.serial_send_error());
      break;
    case Kind::kSendBreak:
      advance_to(target_.serial_send_break(cmd.time));
      break;
    case Kind::kTurn:
    case Kind::kStep: {
      const int per = cmd.kind == Kind::kTurn ? target_.steps_per_detent(cmd.encoder) : 1;
      const int steps = std::abs(cmd.count) * per;
      const int dir = cmd.count > 0 ? 1 : -1;
      // Each phase step is followed by its interval, so the firmware has had the time to see
      // the last one when the command returns.
      for (int i = 0; i < steps; ++i) {
        target_.encoder_step(cmd.encoder, dir);
        advance_to(target_.now() + cmd.time);
      }
      break;
    }
    case Kind::kExpectRow:
      if (target_.row(cmd.row) != cmd.rows[0]) {
        fail_rows(cmd, "expect row " + std::to_string(cmd.row) + " failed");
      }
      break;
    case Kind::kExpectScreen: {
      const std::array<std::string, 4> screen = target_.screen();
      if (!std::equal(screen.begin(), screen.end(), cmd.rows.begin())) {
        fail_rows(cmd, "expect screen failed");
      }
      break;
    }
    case Kind::kUntilRow:
    case Kind::kUntilScreen:
      wait_for_rows(cmd);
      break;
    case Kind::kBounce:
      target_.encoder_bounce(cmd.encoder, cmd.time, bounce_seed(cmd.encoder));
      break;
    case Kind::kFault:
      switch (cmd.fault) {
        case Command::Fault::kClear:
          target_.display_fault(sim::Board::DisplayFault::kNone);
          for (int enc = 0; enc < kEncoders; ++enc) {
            target_.encoder_stuck(enc, 0, std::nullopt);
            target_.encoder_stuck(enc, 1, std::nullopt);
          }
          break;
        case Command::Fault::kDisplayBusy:
          target_.display_fault(sim::Board::DisplayFault::kStuckBusy);
          break;
        case Command::Fault::kDisplayDead:
          target_.display_fault(sim::Board::DisplayFault::kDead);
          break;
        case Command::Fault::kKnobStuck:
          target_.encoder_stuck(cmd.encoder, cmd.contact, cmd.low);
          break;
      }
      break;
    case Kind::kDisplayCorner:
      target_.display_corner(cmd.slow ? sim::Board::DisplayCorner::kSlow
                                      : sim::Board::DisplayCorner::kTypical);
      break;
    case Kind::kPrint:
      out_ << framed_screen(target_.screen(), target_.now()) << std::flush;
      break;
    case Kind::kExpectVar:
      expect_var(cmd);
      break;
    case Kind::kSetVar:
      set_var(cmd);
      break;
    case Kind::kScreenshot:
      try {
        write_picture(target_, cmd.name);
      } catch (const sim::picture::PictureError& e) {
        finish(Outcome::Status::kError, e.what());
      }
      out_ << "t=" << format_time(target_.now()) << ": picture of the screen written to "
           << cmd.name << "\n"
           << std::flush;
      break;
  }
}

bool Runner::settled() const {
  const sim::Cycles quiet = target_.display_quiet_since();
  return target_.now() >= quiet && target_.now() - quiet >= kSettle;
}

const sim::Board::Variable& Runner::variable(const Command& cmd) {
  auto it = variables_.find(cmd.name);
  if (it == variables_.end()) {
    try {
      it = variables_.emplace(cmd.name, target_.variable(cmd.name)).first;
    } catch (const std::invalid_argument& e) {
      finish(Outcome::Status::kError, e.what());
    }
  }
  if (const std::string why = misfit(cmd, it->second); !why.empty()) {
    finish(Outcome::Status::kError, why);
  }
  return it->second;
}

void Runner::expect_var(const Command& cmd) {
  const sim::Board::Variable& v = variable(cmd);
  std::uint32_t actual = 0;
  try {
    actual = target_.read_memory(v.address, v.size);
  } catch (const std::out_of_range& e) {
    finish(Outcome::Status::kError, "cannot read " + cmd.name + ": " + e.what());
  }
  const std::uint32_t expected = static_cast<std::uint32_t>(cmd.value) & mask_of(v.size);
  if (actual != expected) {
    char where[64];
    std::snprintf(where, sizeof where, "at 0x%08x, %u byte%s", v.address, v.size,
                  v.size == 1 ? "" : "s");
    const std::string type = v.type.empty() ? "" : v.type + ", ";
    finish(Outcome::Status::kFailed, "expect var " + cmd.name + " failed (" + type + where +
                                         ")\n  expected: " + shown_value(expected, v) +
                                         "\n  actual:   " + shown_value(actual, v));
  }
}

void Runner::set_var(const Command& cmd) {
  const sim::Board::Variable& v = variable(cmd);
  try {
    target_.write_memory(v.address, static_cast<std::uint32_t>(cmd.value) & mask_of(v.size),
                         v.size);
  } catch (const std::out_of_range& e) {
    finish(Outcome::Status::kError, "cannot write " + cmd.name + ": " + e.what());
  }
}

void Runner::wait_for_rows(const Command& cmd) {
  const bool one_row = cmd.kind == Command::Kind::kUntilRow;
  const auto matches = [&] {
    if (one_row) {
      return target_.row(cmd.row) == cmd.rows[0];
    }
    const std::array<std::string, 4> screen = target_.screen();
    return std::equal(screen.begin(), screen.end(), cmd.rows.begin());
  };
  // A settled screen is judged: the display has taken no write for kSettle (and finished the
  // last), so what it shows is what the firmware meant to show. A match is waited on until it
  // settles, and counts only if nothing is written meanwhile.
  const sim::Cycles deadline = target_.now() + cmd.time;
  bool matched_unsettled = false;
  while (true) {
    const bool match = matches();
    if (match && (cmd.raw || settled())) {
      return;
    }
    matched_unsettled = match;
    if (target_.now() >= deadline) {
      break;
    }
    // Without a match only a change of the display can bring one; with one, its settle time.
    const sim::Cycles goal = std::min(
        deadline, match ? std::max(target_.now() + 1, target_.display_quiet_since() + kSettle)
                        : target_.now() + kChunk);
    run_to_display_change(goal);
    if (progress_) {
      progress_(target_.now(), deadline);
    }
  }
  fail_rows(cmd, std::string(one_row ? "until row " + std::to_string(cmd.row) : "until screen") +
                     " did not happen within " + format_time(cmd.time) +
                     (matched_unsettled ? " (it showed, but the display had not been still for " +
                                              format_time(kSettle) + ")"
                                        : ""));
}

void Runner::advance_to(sim::Cycles until) {
  while (target_.now() < until) {
    const sim::Cycles goal = std::min(until, target_.now() + kChunk);
    check_stop(target_.run_until(goal), goal);
    if (progress_) {
      progress_(target_.now(), until);
    }
  }
}

void Runner::print_notes() {
  const std::vector<sim::Report>& reports = target_.diagnostics().reports();
  for (; reports_seen_ < reports.size(); ++reports_seen_) {
    const sim::Report& r = reports[reports_seen_];
    if (r.kind == sim::Report::Kind::kNote) {
      out_ << sim::Diagnostics::format(r) << "\n" << std::flush;
    }
  }
}

// Runs to `goal` or to the next change of the display, whichever comes first.
void Runner::run_to_display_change(sim::Cycles goal) {
  const std::uint64_t version = target_.display_version();
  const ScriptTarget::Stop stop = target_.run_until_display_change(goal);
  check_stop(stop, target_.display_version() != version ? target_.now() : goal);
}

void Runner::check_stop(ScriptTarget::Stop stop, sim::Cycles goal) {
  const sim::Diagnostics& diag = target_.diagnostics();
  print_notes();
  if (stop == ScriptTarget::Stop::kFault) {
    std::string what = "firmware fault";
    if (const std::optional<sim::Board::Fault> f = target_.fault()) {
      char pc[32];
      std::snprintf(pc, sizeof pc, "0x%08x", f->pc);
      what += std::string(" at pc ") + pc + (f->symbol.empty() ? "" : " (" + f->symbol + ")") +
              ": " + f->what;
      if (f->registers) {
        what += "\n  registers at the fault:\n" + sim::Board::format_registers(*f, "    ");
        what.pop_back();
      }
    } else {
      what += " (the board gave no details)";
    }
    finish(Outcome::Status::kFault, what);
  }
  if (stop == ScriptTarget::Stop::kMisuse || diag.misuse_count() > misuses_before_) {
    std::string what = "the board reported a hardware misuse by the firmware:";
    std::size_t seen = 0;
    for (const sim::Report& r : diag.reports()) {
      if (r.kind == sim::Report::Kind::kMisuse && ++seen > misuses_before_) {
        what += "\n  " + sim::Diagnostics::format(r);
      }
    }
    if (seen <= misuses_before_) {
      what += "\n  (no report was recorded)";
    }
    finish(Outcome::Status::kFault, what);
  }
  if (stop == ScriptTarget::Stop::kBreakpoint || stop == ScriptTarget::Stop::kWatchpoint) {
    finish(Outcome::Status::kFault, stop == ScriptTarget::Stop::kBreakpoint
                                        ? "the run stopped at a breakpoint"
                                        : "the run stopped at a watchpoint");
  }
  if (target_.now() < goal) {
    // Without this, a board that stops short for no reason would be asked again for ever.
    finish(Outcome::Status::kFault, "the board stopped at " + format_time(target_.now()) +
                                        " before " + format_time(goal) + " without a fault");
  }
}

void Runner::fail_rows(const Command& cmd, const std::string& headline) {
  std::string what = headline + "\n";
  const bool one_row =
      cmd.kind == Command::Kind::kExpectRow || cmd.kind == Command::Kind::kUntilRow;
  for (std::size_t i = 0; i < cmd.rows.size(); ++i) {
    const int r = one_row ? cmd.row : static_cast<int>(i);
    const std::string actual = target_.row(r);
    if (actual == cmd.rows[i]) {
      continue;
    }
    what += "  row " + std::to_string(r) + " expected: " + quote_text(cmd.rows[i]) + "\n";
    what += "  row " + std::to_string(r) + " actual:   " + quote_text(actual) + "\n";
  }
  what.pop_back();
  finish(Outcome::Status::kFailed, what);
}

void Runner::finish(Outcome::Status status, const std::string& message, int column) {
  outcome_.status = status;
  outcome_.line = current_ != nullptr ? current_->line : 0;
  outcome_.end = target_.now();
  std::string text = where(column) + ": " + message + "\n";
  if (current_ != nullptr) {
    text += "  in: " + printable(current_->text, kShownLineMax) + "\n";
  }
  text += "screen at " + framed_screen(target_.screen(), target_.now());
  outcome_.message = std::move(text);
  throw Stopped{};
}

std::string Runner::where(int column) const {
  if (current_ == nullptr) {
    return file_;
  }
  return file_ + ":" + std::to_string(current_->line) +
         (column > 0 ? ":" + std::to_string(column) : "");
}

std::uint64_t Runner::bounce_seed(int enc) const {
  // splitmix64 of (seed, knob), so each knob bounces differently and a seed repeats exactly.
  std::uint64_t z = seed_ + 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(enc + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace scenario
