#include "scenario/runner.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "scenario/screen_text.hpp"

namespace scenario {

int exit_code(Outcome::Status status) {
  switch (status) {
    case Outcome::Status::kPassed:
      return 0;
    case Outcome::Status::kFailed:
      return 1;
    case Outcome::Status::kFault:
      return 3;
  }
  return 3;
}

Runner::Runner(Target& target, std::ostream& out, std::uint64_t seed)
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
    std::uint64_t version = target_.display_version();
    bool unsettled = false;
    // Stamped with the time the display reached the screen, not the time a poll saw it.
    const auto show_if_new = [&] {
      std::array<std::string, 4> now_shown = target_.screen();
      if (now_shown != shown) {
        shown = std::move(now_shown);
        out_ << framed_screen(shown, target_.screen_changed_at()) << std::flush;
      }
    };
    while (target_.now() < end) {
      const sim::Cycles goal = std::min(end, target_.now() + kWatchPoll);
      check_stop(target_.run_until(goal), goal);
      if (progress_) {
        progress_(target_.now(), end);
      }
      const std::uint64_t v = target_.display_version();
      if (v != version) {
        version = v;
        unsettled = true;
      } else if (unsettled) {
        unsettled = false;
        show_if_new();
      }
    }
    if (unsettled) {
      show_if_new();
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
    case Kind::kBaud:
      target_.serial_baud(cmd.rate);
      break;
    case Kind::kSend:
      advance_to(target_.serial_send(cmd.bytes));
      break;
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
    case Kind::kPrint:
      out_ << framed_screen(target_.screen(), target_.now()) << std::flush;
      break;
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
  const sim::Cycles deadline = target_.now() + cmd.time;
  if (matches()) {
    return;
  }
  std::uint64_t version = target_.display_version();
  while (target_.now() < deadline) {
    const sim::Cycles goal = std::min(deadline, target_.now() + kUntilPoll);
    check_stop(target_.run_until(goal), goal);
    if (progress_) {
      progress_(target_.now(), deadline);
    }
    const std::uint64_t v = target_.display_version();
    if (v != version) {
      version = v;
      if (matches()) {
        return;
      }
    }
  }
  fail_rows(cmd, std::string(one_row ? "until row " + std::to_string(cmd.row) : "until screen") +
                     " did not happen within " + format_time(cmd.time));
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

void Runner::check_stop(Target::Stop stop, sim::Cycles goal) {
  const sim::Diagnostics& diag = target_.diagnostics();
  print_notes();
  if (stop == Target::Stop::kFault) {
    std::string what = "firmware fault";
    if (const std::optional<sim::Board::Fault> f = target_.fault()) {
      char pc[32];
      std::snprintf(pc, sizeof pc, "0x%08x", f->pc);
      what += std::string(" at pc ") + pc + ": " + f->what;
    } else {
      what += " (the board gave no details)";
    }
    finish(Outcome::Status::kFault, what);
  }
  if (stop == Target::Stop::kMisuse || diag.misuse_count() > misuses_before_) {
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
  if (stop == Target::Stop::kBreakpoint || stop == Target::Stop::kWatchpoint) {
    finish(Outcome::Status::kFault, stop == Target::Stop::kBreakpoint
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

void Runner::finish(Outcome::Status status, const std::string& message) {
  outcome_.status = status;
  outcome_.line = current_ != nullptr ? current_->line : 0;
  outcome_.end = target_.now();
  std::string text = where() + ": " + message + "\n";
  if (current_ != nullptr) {
    text += "  in: " + printable(current_->text, kShownLineMax) + "\n";
  }
  text += "screen at " + framed_screen(target_.screen(), target_.now());
  outcome_.message = std::move(text);
  throw Stopped{};
}

std::string Runner::where() const {
  if (current_ == nullptr) {
    return file_;
  }
  return file_ + ":" + std::to_string(current_->line);
}

std::uint64_t Runner::bounce_seed(int enc) const {
  // splitmix64 of (seed, knob), so each knob bounces differently and a seed repeats exactly.
  std::uint64_t z = seed_ + 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(enc + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace scenario
