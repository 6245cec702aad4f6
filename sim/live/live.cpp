#include "live/live.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gdb/board_debug_target.hpp"
#include "gdb/server.hpp"
#include "live/hang_up.hpp"
#include "live/knobs.hpp"
#include "live/load.hpp"
#include "live/prompt.hpp"
#include "live/session_log.hpp"
#include "picture/picture.hpp"
#include "pty/pty.hpp"
#include "scenario/exit_codes.hpp"
#include "scenario/screen_text.hpp"
#include "scenario/session_recorder.hpp"
#include "tui/terminal.hpp"
#include "tui/view.hpp"
#include "vcd/trace.hpp"
#include "web/view.hpp"

namespace sim::live {
namespace {

using Clock = std::chrono::steady_clock;
using scenario::kExitFault;
using scenario::kExitHangUp;
using scenario::kExitOk;
using scenario::kExitUsage;
using tui::Action;
using tui::Key;
using tui::Terminal;

// Mean virtual time between two samples of the program counter for the load figure.
constexpr Cycles kSampleEvery = kCpuHz / 10'000;
// A headless screen is printed once the display has not changed for this long.
constexpr Cycles kSettle = 10 * kCpuHz / 1000;
// Wall time between two frames of the view, and the longest stretch of running between two
// looks at the keys, the serial port and the debugger.
constexpr auto kFrame = std::chrono::milliseconds(33);
constexpr auto kRunBudget = std::chrono::milliseconds(20);
// A headless run that printed nothing for this long tells where it is.
constexpr auto kProgressEvery = std::chrono::seconds(10);
// When the host falls behind real time by more than this, the debt is dropped.
constexpr double kMaxLagSeconds = 0.2;
// The serial line holds at most this, and what fits the terminal after "serial> ".
constexpr std::size_t kMaxLine = 80;
constexpr int kLineColumn = 9;
// Bytes from the pty queued for the line at most, as a UART's buffer holds them; while it is
// full the pty is not read, so its writer blocks as on a real tty. Topped up when half has gone.
constexpr std::size_t kSerialQueue = 4096;
// Virtual time a run that cannot keep up goes on for from where it is.
constexpr double kCatchUpSeconds = 0.02;
// The wall time over which the speed is measured.
constexpr double kSpeedWindowSeconds = 0.5;

// Phase steps a knob may have waiting from the page before it refuses more turns.
constexpr int kMaxPendingSteps = 400;
// Lines from the page waiting for the line at most.
constexpr std::size_t kMaxLinesWaiting = 64;
// Contact bounce the page's toggle switches on.
constexpr Cycles kPageBounce = 3 * kCpuHz / 1000;

// Tells two observers of the pins: the trace file and the page's logic analyzer.
class PinTee : public PinObserver {
 public:
  PinTee(PinObserver* a, PinObserver* b) : a_(a), b_(b) {}
  void pin_changed(Pin pin, bool level, Cycles at) override {
    if (a_ != nullptr) {
      a_->pin_changed(pin, level, at);
    }
    b_->pin_changed(pin, level, at);
  }

 private:
  PinObserver* a_;
  PinObserver* b_;
};

// The signal that asked the run to end, 0 while none has.
volatile std::sig_atomic_t g_signal = 0;
void on_signal(int signal) { g_signal = signal; }

// SIGINT, SIGTERM and SIGHUP end the run at the next look, for as long as this lives; the
// handlers it replaced come back when it goes. SIGPIPE is ignored from here on, also after the
// run: a write to output whose reader has gone fails with EPIPE, which ends the run as a hang-up
// and leaves the reports that follow to fail quietly instead of killing the process.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], &action, &old_[i]);
    }
    std::signal(SIGPIPE, SIG_IGN);
    g_signal = 0;
  }
  ~SignalGuard() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], &old_[i], nullptr);
    }
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  // After a hang-up, more of them (from a dying parent, say) are ignored, also after the run, so
  // that they cannot kill the process while it finishes its files.
  void ignore_hang_ups() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (kSignals[i] == SIGHUP) {
        old_[i] = {};
        old_[i].sa_handler = SIG_IGN;
      }
    }
  }

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> old_{};
};

class Live {
 public:
  Live(Board& board, const LiveOptions& options)
      : board_(board), options_(options), load_(board.idle_code()), speed_asked_(options.speed) {}

  int run();

 private:
  // Opens the ports and the terminal; an exit code when one cannot be opened.
  std::optional<int> start();
  // Where virtual time should be at wall time `wall`.
  Cycles pace(Clock::time_point wall);
  // While halted: only the view and the ports.
  void hold();
  void measure_speed();
  // Ahead of the wall clock at `goal`: waits for it, and for input, instead of spinning.
  void wait_for_wall_clock(Cycles goal);
  // Reports and the last screen when the run ends; the exit code.
  int finish();
  // Writes the recorded session, if any; an exit code.
  int write_recording();
  // The terminal (or the output) has gone away: the run ends as if quit, with kExitHangUp.
  void hang_up();
  // Writes and flushes text of a headless run; a reader gone is a hang-up.
  void emit(std::FILE* out, const std::string& text);
  // `kind` sorts the line in the page's console: info, serial, note, misuse, fault.
  void say(const std::string& line, const char* kind = "info");
  void open_ports();
  void service_io(int timeout_ms);
  void handle_key(const Key& key);
  // The rate and framing of what is sent from now on.
  void set_line(double rate, const SerialFraming& framing);
  void feed_serial(const std::vector<std::uint8_t>& bytes, const std::string& from);
  std::size_t serial_queued() const;
  void feed_from_pty();
  bool halted() const;
  void advance(Cycles goal, Clock::time_point deadline);
  void on_stop(const gdb::StopEvent& event);
  void check_misuse();
  void check_notes();
  void show(bool force);
  void print_screen(Cycles at);
  void print_settled_screen();
  void on_reset(Cycles before);
  // The keys of the view's own controls: pause, speed, reset, screenshot, expect.
  void toggle_pause();
  // The view's [ ] { } keys: back or forward in the history by tenths of a second, then paused.
  void travel(int tenths);
  // Why the views cannot go back in time now; "" when they can.
  std::string travel_refused() const;
  // Back by `back` or forward by `forward` (within the history), then paused.
  void travel_to(Cycles back, Cycles forward);
  // An input given in the past started a new future at `at`.
  void new_future(Cycles at);
  History* history() const;
  void change_speed(int direction);
  void ask_reset();
  void screenshot();
  void expect();
  void send_line();
  // Pacing and the speed measurement start afresh from now.
  void restart_pacing();
  // The browser view: opening it, its commands, its frames.
  void open_web();
  void attach_pin_observers();
  void handle_web(std::uint64_t page, const web::Command& c);
  void web_frame();
  void send_waiting_line();
  std::optional<web::Resource> web_resource(const std::string& path);

  Board& board_;
  const LiveOptions& options_;
  LoadMeter load_;
  Knobs knobs_;
  // The session for --record or the page's script, and where it came from.
  std::optional<SessionLog> session_;
  std::string session_origin_;
  std::unique_ptr<History> history_;
  std::unique_ptr<gdb::BoardDebugTarget> target_;
  std::unique_ptr<gdb::Server> server_;
  std::unique_ptr<pty::Pty> pty_;
  std::unique_ptr<Terminal> terminal_;
  double bit_rate_ = Board::kSerialBitRate;
  // The board's serial peer is set to bit_rate_ and framing_; not after going back in time, when
  // it has the settings of that time and the next send sets them again.
  bool line_known_ = true;
  SerialFraming framing_;
  // The pty's settings last read, to tell of a rate the line cannot run at once.
  pty::LineSettings pty_settings_;

  bool quit_ = false;
  bool hung_up_ = false;
  HangUpWatch watch_;
  std::optional<std::string> fault_;
  std::string fault_registers_;  // where the core faulted, for the report at the end
  bool line_mode_ = false;
  Prompt prompt_;
  std::string message_;
  bool paused_ = false;
  bool help_ = false;
  bool confirm_reset_ = false;
  bool debugger_seen_ = false;
  double speed_asked_ = 1;
  std::size_t misuses_seen_ = 0;
  std::size_t reports_seen_ = 0;
  Cycles next_sample_ = 0;

  // Pacing and the measured speed.
  Clock::time_point anchor_wall_;
  Cycles anchor_virtual_ = 0;
  Clock::time_point speed_wall_;
  Cycles speed_virtual_ = 0;
  std::optional<double> speed_;  // none until a whole window has been measured

  // The browser view, and what it shows of the knobs and the line.
  std::unique_ptr<web::View> web_;
  std::unique_ptr<PinTee> tee_;
  std::deque<std::vector<std::uint8_t>> lines_waiting_;
  Cycles line_due_ = 0;  // when the next waiting line may start
  std::string last_misuse_;
  Clock::time_point last_web_frame_;

  // Headless printing of settled screens.
  std::uint64_t printed_version_ = 0;
  std::array<std::string, 4> printed_rows_;
  Clock::time_point last_frame_;
  Clock::time_point last_output_ = Clock::now();
};

void Live::hang_up() {
  hung_up_ = true;
  quit_ = true;
}

void Live::emit(std::FILE* out, const std::string& text) {
  errno = 0;
  const bool written = std::fputs(text.c_str(), out) >= 0 && std::fflush(out) == 0;
  if (!written && reader_gone(errno)) {
    hang_up();
  }
}

void Live::say(const std::string& line, const char* kind) {
  if (web_) {
    web_->log(board_.now(), kind, line);
  }
  if (terminal_) {
    message_ = line;
  } else {
    emit(stdout, line + "\n");
    last_output_ = Clock::now();
  }
}

void Live::open_ports() {
  if (options_.serial_pty) {
    pty_ = std::make_unique<pty::Pty>(Board::kSerialBitRate);
    say("trivane-sim: serial port on " + pty_->path() + " (try: picocom -b " +
        std::to_string(static_cast<long>(Board::kSerialBitRate)) + " " + pty_->path() + ")");
  }
  if (options_.gdb_port) {
    server_ = std::make_unique<gdb::Server>(*target_, *options_.gdb_port,
                                            [this](const std::string& line) { say(line); });
    const std::string address = "127.0.0.1:" + std::to_string(server_->port());
    say("trivane-sim: gdb server on " + address + " (try: gdb-multiarch -ex 'target remote " +
        address + "' " + (options_.firmware.empty() ? "trivane.elf" : options_.firmware) + ")");
    if (options_.gdb_wait) {
      server_->hold_until_attached();
      say("trivane-sim: the board waits at the reset vector until a debugger attaches");
    }
  }
}

bool Live::halted() const {
  if (server_ && !server_->target_running()) {
    return true;
  }
  if (options_.debugger_only && !(server_ && server_->connected())) {
    return true;
  }
  // A fault stops the board until a debugger takes over and runs or steps it on.
  return fault_.has_value() && !target_->halted_by().empty() && !(server_ && server_->connected());
}

void Live::set_line(double rate, const SerialFraming& framing) {
  if (!line_known_ || rate != bit_rate_) {
    bit_rate_ = rate;
    board_.serial_bit_rate(rate);
  }
  if (!line_known_ || framing != framing_) {
    framing_ = framing;
    board_.serial_framing(framing);
  }
  line_known_ = true;
  if (web_) {
    web_->analyzer().set_serial_line(bit_rate_, framing_);  // it decodes RX as the peer sends
  }
}

void Live::feed_serial(const std::vector<std::uint8_t>& bytes, const std::string& from) {
  if (bytes.empty()) {
    return;
  }
  // The first start bit goes on the line when what is queued before has been sent.
  const Cycles start = std::max(board_.now(), board_.serial_idle_at());
  const Cycles end = board_.serial_send(bytes);
  // After the send: one that starts a new future first drops the actions of the old one.
  if (session_) {
    session_->serial(board_.now(), bit_rate_, bytes, framing_);
  }
  std::string line_settings;
  if (bit_rate_ != Board::kSerialBitRate || framing_ != SerialFraming{}) {
    char buf[48];
    std::snprintf(buf, sizeof buf, " at %.10g bit/s %s", bit_rate_, framing_.name().c_str());
    line_settings = buf;
  }
  char text[224];
  std::snprintf(text, sizeof text,
                "serial: %zu byte%s from %s%s, on the line from t=%.6f s to %.6f s", bytes.size(),
                bytes.size() == 1 ? "" : "s", from.c_str(), line_settings.c_str(),
                seconds_from_cycles(start), seconds_from_cycles(end));
  say(text, "serial");
}

std::size_t Live::serial_queued() const {
  const Cycles now = board_.now();
  const Cycles idle_at = board_.serial_idle_at();
  if (idle_at <= now) {
    return 0;
  }
  const double frame_cycles = static_cast<double>(framing_.bits()) * kCpuHz / bit_rate_;
  return static_cast<std::size_t>(std::ceil(static_cast<double>(idle_at - now) / frame_cycles));
}

void Live::feed_from_pty() {
  if (!pty_) {
    return;
  }
  const std::size_t queued = serial_queued();
  if (queued > kSerialQueue / 2) {
    return;
  }
  const std::vector<std::uint8_t> bytes = pty_->read_available(kSerialQueue - queued);
  if (bytes.empty()) {
    return;
  }
  // The settings of the moment the bytes are taken, as an adapter sends with what it was set to.
  const pty::LineSettings settings = pty_->settings();
  if (settings.bit_rate != settings.set_bit_rate && settings != pty_settings_) {
    char text[160];
    if (settings.set_bit_rate == 0) {
      std::snprintf(text, sizeof text,
                    "serial: %s set B0 (hang-up); the line runs at the default %.10g bit/s",
                    pty_->path().c_str(), settings.bit_rate);
    } else {
      std::snprintf(text, sizeof text,
                    "serial: %s set %.10g bit/s; the line runs at %.10g (%.10g to %.10g bit/s)",
                    pty_->path().c_str(), settings.set_bit_rate, settings.bit_rate,
                    pty::kMinBitRate, pty::kMaxBitRate);
    }
    say(text);
  }
  pty_settings_ = settings;
  set_line(settings.bit_rate, settings.framing);
  feed_serial(bytes, pty_->path());
}

void Live::handle_key(const Key& key) {
  const bool interrupt = key.kind == Key::Kind::kInterrupt;
  if (help_ && key.kind != Key::Kind::kRedraw) {
    help_ = false;  // any key closes the help; Ctrl-C still quits
    if (!interrupt) {
      return;
    }
  }
  if (confirm_reset_ && key.kind != Key::Kind::kRedraw) {
    confirm_reset_ = false;
    if (key.kind == Key::Kind::kChar && (key.ch == 'y' || key.ch == 'Y')) {
      target_->reset();
      say("reset: the board was powered on again");
      return;
    }
    say("reset: not done, the board runs on");
    if (!interrupt) {
      return;
    }
  }
  const Action a = action_for(key, line_mode_);
  switch (a.kind) {
    case Action::Kind::kNone:
      return;
    case Action::Kind::kQuit:
      quit_ = true;
      return;
    case Action::Kind::kTurn:
      knobs_.turn(a.knob, a.detents, board_.now());
      return;
    case Action::Kind::kLineMode:
      line_mode_ = true;
      return;
    case Action::Kind::kKnobMode:
      line_mode_ = false;
      return;
    case Action::Kind::kLineChar: {
      const int fits = terminal_ ? terminal_->width() - kLineColumn - 1 : 0;
      const std::string told =
          prompt_.type(a.ch, std::min(kMaxLine, static_cast<std::size_t>(std::max(fits, 1))));
      if (!told.empty()) {
        say(told);
      }
      return;
    }
    case Action::Kind::kLineRejected:
      say(prompt_.reject(a.code, terminal_ && terminal_->utf8()));
      return;
    case Action::Kind::kLineErase:
      prompt_.erase();
      return;
    case Action::Kind::kLineSend:
      send_line();
      return;
    case Action::Kind::kRedraw:
      if (terminal_) {
        terminal_->invalidate();
      }
      return;
    case Action::Kind::kExpect:
      expect();
      return;
    case Action::Kind::kPause:
      toggle_pause();
      return;
    case Action::Kind::kSpeed:
      change_speed(a.detents);
      return;
    case Action::Kind::kReset:
      ask_reset();
      return;
    case Action::Kind::kScreenshot:
      screenshot();
      return;
    case Action::Kind::kHelp:
      help_ = true;
      return;
    case Action::Kind::kTravel:
      travel(a.detents);
      return;
  }
}

History* Live::history() const {
  return options_.kept_history != nullptr ? options_.kept_history : history_.get();
}

std::string Live::travel_refused() const {
  if (history() == nullptr) {
    return options_.history ? "this run keeps no history"
                            : "this run keeps no history (--history 0)";
  }
  if (server_ && server_->connected()) {
    return "a debugger holds the board; go back from it (reverse-stepi, monitor goto)";
  }
  if (!options_.record.empty()) {
    // The recording keeps the actions in the order they were given: a new future made in the
    // past would not replay as it was seen.
    return "a recorded session (--record) goes forward only";
  }
  if (halted()) {
    const std::string by = target_->halted_by();
    return "the board is halted (" + (by.empty() ? std::string("by the debugger") : by) + ")";
  }
  return "";
}

void Live::travel(int tenths) {
  if (const std::string refused = travel_refused(); !refused.empty()) {
    say("time travel: " + refused);
    return;
  }
  const Cycles step = static_cast<Cycles>(std::abs(tenths)) * (kCpuHz / 10);
  travel_to(tenths < 0 ? step : 0, tenths < 0 ? 0 : step);
}

void Live::travel_to(Cycles back, Cycles forward) {
  History* const h = history();
  const Cycles now = board_.now();
  const Cycles goal = back > 0 ? (now - h->start() > back ? now - back : h->start())
                               : std::min(now + forward, h->end());
  if (goal < now) {
    // The page's analyzer takes no part in the replay up to the goal: it keeps what it has up
    // to there. A trace file records the run in wall order, replays included.
    board_.set_pin_observer(options_.trace);
    h->go_to(goal);
    attach_pin_observers();
    if (web_) {
      web_->rewind(board_);
    }
  } else {
    h->go_to(goal);
  }
  // Turns and lines still under way belong to the future left behind; what the views show of
  // the board (knobs, reports, pins) comes from the board as it stood then.
  knobs_.clear();
  lines_waiting_.clear();
  line_known_ = false;
  load_.restart();
  misuses_seen_ = board_.diagnostics().misuse_count();
  last_misuse_.clear();
  const std::vector<Report>& reports = board_.diagnostics().reports();
  for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
    if (it->kind == Report::Kind::kMisuse) {
      last_misuse_ = Diagnostics::format(*it);
      break;
    }
  }
  reports_seen_ = std::min(reports_seen_, reports.size());
  paused_ = true;
  restart_pacing();
  char text[280];
  std::snprintf(
      text, sizeof text,
      terminal_ ? "t=%.3f s (history %.3f to %.3f s), paused: p goes on from here, the same run "
                  "until a key, line or pty input starts a new one; pins SEL %d%d%d A %d B %d RX "
                  "%d; serial %s"
                : "time travel: t=%.3f s (history %.3f to %.3f s), paused: Resume goes on from "
                  "here, the same run until a turn, a line or a contact setting starts a new one; "
                  "pins SEL %d%d%d A %d B %d RX %d; serial %s",
      seconds_from_cycles(board_.now()), seconds_from_cycles(h->start()),
      seconds_from_cycles(h->end()), board_.pin_level(Pin::kSel2), board_.pin_level(Pin::kSel1),
      board_.pin_level(Pin::kSel0), board_.pin_level(Pin::kEncA), board_.pin_level(Pin::kEncB),
      board_.pin_level(Pin::kRx), board_.serial_idle_at() > board_.now() ? "sending" : "idle");
  say(text);
}

void Live::new_future(Cycles at) {
  if (session_) {
    session_->cut(at);
  }
  if (web_) {
    web_->future(at);
  }
  say("time travel: an input at t=" + tui::format_seconds(at) +
      " starts a new future; the run logged after it is dropped");
}

void Live::send_line() {
  const Prompt::Sent sent = prompt_.take();
  set_line(Board::kSerialBitRate, SerialFraming{});
  feed_serial(sent.bytes, "the keyboard");
  if (!sent.dropped.empty()) {
    say("serial: " + std::to_string(sent.bytes.size()) +
        " bytes from the keyboard; not sent: " + sent.dropped + " (printable ASCII only)");
  } else if (sent.bytes.size() == 1) {
    say("serial: a lone CR sent; the firmware ignores an empty line");
  }
}

void Live::expect() {
  if (options_.record.empty() || !session_) {
    say("not recording: start with --record FILE to record expects of the screen");
    return;
  }
  session_->expect_screen(board_.now(), board_.screen());
  say("recorded: expect screen at t=" + tui::format_seconds(board_.now()));
}

void Live::restart_pacing() {
  anchor_wall_ = speed_wall_ = Clock::now();
  anchor_virtual_ = speed_virtual_ = board_.now();
  speed_.reset();
}

void Live::toggle_pause() {
  paused_ = !paused_;
  restart_pacing();
  say((paused_ ? "paused at t=" : "resumed at t=") + tui::format_seconds(board_.now()));
}

void Live::change_speed(int direction) {
  speed_asked_ = next_speed(speed_asked_, direction);
  restart_pacing();
  char text[64];
  if (speed_asked_ > 0) {
    std::snprintf(text, sizeof text, "speed: %gx real time", speed_asked_);
  } else {
    std::snprintf(text, sizeof text, "speed: as fast as the host can");
  }
  say(text);
}

void Live::ask_reset() {
  if (!options_.record.empty()) {
    // A recording replays from one power-on; a script has no reset to replay.
    say("reset refused: a --record recording cannot hold a reset (quit and start again)");
    return;
  }
  if (server_ && server_->connected()) {
    // The debugger holds the core's state; a reset behind its back would leave it stale.
    say("reset refused: a debugger is connected; reset from gdb with 'monitor reset'");
    return;
  }
  confirm_reset_ = true;
  say("reset: power the board on again? y: yes, any other key: no");
}

void Live::screenshot() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path folder = fs::current_path(error);
  fs::path path;
  for (int n = 1;; ++n) {
    path = folder / ("trivane-screen-" + std::to_string(n) + ".png");
    if (!fs::exists(path, error) && !error) {
      break;
    }
    if (error) {
      say("screenshot: cannot look into " + folder.string() + ": " + error.message());
      return;
    }
  }
  picture::Screen screen;
  screen.rows = board_.screen();
  screen.glyphs = board_.glyphs();
  try {
    picture::write_png(picture::render(screen), path.string());
  } catch (const picture::PictureError& e) {
    say(std::string("screenshot: ") + e.what());
    return;
  }
  say("screenshot " + path.filename().string() + " written into " + folder.string());
}

void Live::service_io(int timeout_ms) {
  std::vector<pollfd> fds;
  watch_.add_to(fds);  // the keys, and the terminal or output going away
  if (pty_ && serial_queued() <= kSerialQueue / 2) {
    fds.push_back(pollfd{pty_->fd(), POLLIN, 0});
  }
  if (server_) {
    server_->add_poll_fds(fds);
  }
  // Polled also without waiting, so a hang-up is seen at full speed too.
  poll(fds.data(), fds.size(), std::max(timeout_ms, 0));
  if (terminal_) {
    for (const Key& key : terminal_->keys()) {
      handle_key(key);
    }
  }
  if (watch_.gone(fds)) {
    // A hung-up terminal reads as 0 bytes or EIO at once, every time: end instead of spinning.
    hang_up();
    return;
  }
  feed_from_pty();
  if (web_) {
    for (const web::View::Incoming& in : web_->service()) {
      handle_web(in.client, in.command);
    }
  }
  if (server_) {
    const bool was_halted = halted();
    server_->service();
    if (server_->quit_requested()) {
      quit_ = true;
    }
    if (was_halted && !halted()) {
      // Resuming: pacing starts afresh, so the halted time is not made up.
      anchor_wall_ = Clock::now();
      anchor_virtual_ = board_.now();
    }
  }
  if (g_signal == SIGHUP) {
    hang_up();
  } else if (g_signal != 0) {
    quit_ = true;
  }
}

void Live::on_stop(const gdb::StopEvent& event) {
  const bool debugger = server_ && server_->connected();
  if (debugger) {
    server_->report_stop(event);
  }
  if (event.reason == gdb::StopEvent::Reason::kFault) {
    const std::string pc = board_.describe_address(event.address);
    fault_ = "stopped: fault at pc " + pc + ": " + event.what;
    const std::optional<Board::Fault> f = board_.fault();
    fault_registers_ = f ? Board::format_registers(*f, "  ") : "";
    if (!debugger) {
      say("trivane-sim: the firmware faulted at t=" + tui::format_seconds(board_.now()) + ", pc " +
              pc + ": " + event.what,
          "fault");
    }
  }
}

void Live::check_misuse() {
  const Diagnostics& d = board_.diagnostics();
  if (d.misuse_count() == misuses_seen_) {
    return;
  }
  misuses_seen_ = d.misuse_count();
  if (web_) {
    for (auto it = d.reports().rbegin(); it != d.reports().rend(); ++it) {
      if (it->kind == Report::Kind::kMisuse) {
        last_misuse_ = Diagnostics::format(*it);
        web_->log(board_.now(), "misuse", last_misuse_);
        break;
      }
    }
  }
  if (terminal_) {
    for (auto it = d.reports().rbegin(); it != d.reports().rend(); ++it) {
      if (it->kind == Report::Kind::kMisuse) {
        message_ = Diagnostics::format(*it);
        break;
      }
    }
  }
}

void Live::check_notes() {
  // Notes (a receive overflow, say) go to the log as they come, or to the view's message line.
  const std::vector<Report>& reports = board_.diagnostics().reports();
  reports_seen_ = std::min(reports_seen_, reports.size());  // a reset restored an earlier board
  for (; reports_seen_ < reports.size(); ++reports_seen_) {
    const Report& r = reports[reports_seen_];
    if (r.kind == Report::Kind::kNote) {
      say(terminal_ ? r.source + ": " + r.message : Diagnostics::format(r), "note");
    }
  }
}

void Live::advance(Cycles goal, Clock::time_point deadline) {
  while (board_.now() < goal && !halted() && !quit_) {
    knobs_.apply_due(board_, session_ ? &*session_ : nullptr);
    send_waiting_line();
    const Cycles end = std::min(
        {goal, next_sample_, knobs_.next_time(), lines_waiting_.empty() ? kNever : line_due_});
    const std::optional<gdb::StopEvent> stop =
        end > board_.now() ? target_->run_until(end) : std::nullopt;
    if (board_.now() >= next_sample_) {
      load_.sample(board_.reg(Board::kPc), board_.in_handler(), board_.now());
      next_sample_ = board_.now() + load_.next_interval(kSampleEvery);
    }
    check_notes();
    check_misuse();
    if (!terminal_) {
      print_settled_screen();
    }
    if (pty_ && board_.serial_idle_at() > board_.now()) {
      // A stream is running: keep it going without a gap, however far a fast run gets.
      feed_from_pty();
    }
    if (stop) {
      on_stop(*stop);
      return;
    }
    if (Clock::now() >= deadline) {
      return;
    }
  }
}

void Live::print_screen(Cycles at) {
  printed_rows_ = board_.screen();
  printed_version_ = board_.display_version();
  emit(stdout, scenario::framed_screen(printed_rows_, at));
  last_output_ = Clock::now();
}

void Live::print_settled_screen() {
  // Stamped with the time the display reached the rows, however long ago a look saw them.
  const std::uint64_t v = board_.display_version();
  const Cycles changed_at = board_.screen_changed_at();
  if (v != printed_version_ && board_.now() - changed_at >= kSettle) {
    printed_version_ = v;
    if (board_.screen() != printed_rows_) {
      print_screen(changed_at);
    }
  }
  if (Clock::now() - last_output_ >= kProgressEvery) {
    last_output_ = Clock::now();
    char text[120];
    std::snprintf(text, sizeof text, "trivane-sim: t=%s of virtual time, %.2fx real time%s\n",
                  tui::format_seconds(board_.now()).c_str(), halted() ? 0.0 : speed_.value_or(0),
                  halted() ? " (halted)" : "");
    emit(stderr, text);
  }
}

void Live::show(bool force) {
  web_frame();
  if (!terminal_) {
    print_settled_screen();
    return;
  }
  const Clock::time_point now = Clock::now();
  if (!force && now - last_frame_ < kFrame) {
    return;
  }
  last_frame_ = now;
  tui::ViewState v;
  v.recording = !options_.record.empty();
  v.record = options_.record;
  v.help = help_;
  v.paused = paused_;
  v.rows = board_.screen();
  v.glyphs = board_.glyphs();
  v.display_on = board_.display_on();
  for (int k = 0; k < tui::kKnobs; ++k) {
    v.knobs[static_cast<std::size_t>(k)] = knobs_.view(board_, k);
  }
  v.line_mode = line_mode_;
  v.line = prompt_.text();
  v.now = board_.now();
  v.speed = halted() || paused_ ? -1 : speed_.value_or(-1);
  v.speed_asked = speed_asked_;
  v.load = load_.load();
  if (fault_ && halted()) {
    v.state = *fault_;
    v.alert = true;
  } else if (server_ && server_->waiting()) {
    v.state = "waiting for a debugger at the reset vector";
  } else if (halted()) {
    v.state = paused_ ? "paused, halted by the debugger" : "halted by the debugger";
  } else if (paused_) {
    v.state = "paused";
  } else {
    v.state = "running";
  }
  if (pty_) {
    v.serial = pty_->path();
  }
  if (const Board::SerialOverflows o = board_.serial_overflows(); o.count > 0) {
    v.serial += (v.serial.empty() ? "" : " ") + std::to_string(o.count) + " receive overflow" +
                (o.count == 1 ? "" : "s") + ", " + std::to_string(o.characters) + " lost";
  }
  if (server_) {
    v.gdb = "127.0.0.1:" + std::to_string(server_->port()) +
            (server_->connected() ? " (debugger connected)" : " (no debugger)");
  }
  if (options_.trace) {
    v.vcd = options_.trace->path();
  }
  v.message = message_;
  v.utf8 = terminal_->utf8();
  const tui::Grid grid = tui::render(v, terminal_->width(), terminal_->height());
  std::optional<std::pair<int, int>> cursor;
  if (line_mode_ && !help_) {
    // After the text of the serial line ("serial> " from column 1, row 8).
    cursor = std::pair<int, int>{kLineColumn + static_cast<int>(prompt_.text().size()), 8};
  }
  terminal_->draw(grid, cursor);
}

void Live::attach_pin_observers() {
  if (tee_) {
    board_.set_pin_observer(tee_.get());
  } else if (options_.trace) {
    board_.set_pin_observer(options_.trace);
  }
}

void Live::open_web() {
  if (!options_.web) {
    return;
  }
  web::Hello hello;
  for (int p = 0; p < static_cast<int>(Pin::kCount); ++p) {
    hello.pins.emplace_back(pin_name(static_cast<Pin>(p)));
  }
  for (int k = 0; k < 3; ++k) {
    hello.steps_per_detent[static_cast<std::size_t>(k)] = Board::encoder_steps_per_detent(k);
  }
  hello.firmware = std::filesystem::path(options_.firmware).filename().string();
  hello.recording = session_.has_value();
  web_ = std::make_unique<web::View>(
      board_, *options_.web, hello, [this](const std::string& path) { return web_resource(path); },
      [this](const std::string& line) { say(line, "note"); });
  tee_ = std::make_unique<PinTee>(options_.trace, &web_->analyzer());
  attach_pin_observers();
  say("trivane-sim: the board's page is at " + web_->url() + " (open it in a browser)");
  if (!web_->loopback()) {
    std::fprintf(stderr,
                 "trivane-sim: WARNING: the page listens on %s:%d, not only on this machine's "
                 "loopback address.\n"
                 "trivane-sim: WARNING: anyone who can reach that address can see and drive the "
                 "board; there is no password.\n",
                 options_.web->address.c_str(), web_->server().port());
  }
}

std::optional<web::Resource> Live::web_resource(const std::string& path) {
  if (path == "/session.txt" && session_) {
    // The session so far, ended now (or, back in time, where the run has been).
    const History* h = history();
    const Cycles end = h != nullptr ? std::max(board_.now(), h->end()) : board_.now();
    return web::Resource{"text/plain; charset=utf-8", session_->script(session_origin_, end).text(),
                         "trivane-session.txt"};
  }
  return std::nullopt;
}

void Live::send_waiting_line() {
  if (lines_waiting_.empty() || board_.now() < line_due_) {
    return;
  }
  set_line(Board::kSerialBitRate, SerialFraming{});
  const std::vector<std::uint8_t> line = std::move(lines_waiting_.front());
  lines_waiting_.pop_front();
  feed_serial(line, "the page");
  // The firmware shows a line while it does not read the receiver: the next one waits.
  line_due_ = board_.serial_idle_at() + web::kLineGap;
}

void Live::handle_web(std::uint64_t page, const web::Command& c) {
  using Kind = web::Command::Kind;
  const std::string knob = "knob " + std::to_string(c.knob);
  switch (c.kind) {
    case Kind::kTurn: {
      const int pending = knobs_.view(board_, c.knob).pending;
      const int steps = std::abs(c.detents) * Board::encoder_steps_per_detent(c.knob);
      if (pending + steps > kMaxPendingSteps) {
        web_->error(page, "turn: " + knob + " has " + std::to_string(pending) +
                              " phase steps still to come; turn it again when they have played");
        return;
      }
      knobs_.turn(c.knob, c.detents, board_.now());
      return;
    }
    case Kind::kBounce:
      board_.encoder_bounce(c.knob, c.on ? kPageBounce : 0, 1 + static_cast<std::uint64_t>(c.knob));
      say(knob + (c.on ? ": contact bounce of up to 3 ms on each later step" : ": no bounce") +
          " (not part of the session script)");
      return;
    case Kind::kStuck: {
      board_.encoder_stuck(c.knob, c.contact, c.stuck_low);
      const std::string contact = c.contact == 0 ? "A" : "B";
      say(knob + ": contact " + contact +
          (!c.stuck_low   ? " free again"
           : *c.stuck_low ? " stuck closed"
                          : " stuck open") +
          " (not part of the session script)");
      return;
    }
    case Kind::kSend: {
      if (lines_waiting_.size() + c.lines.size() > kMaxLinesWaiting) {
        web_->error(page, "send: " + std::to_string(lines_waiting_.size()) +
                              " lines are waiting for the line; send again when they have gone");
        return;
      }
      for (const std::string& text : c.lines) {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        bytes.push_back('\r');
        if (text.size() > static_cast<std::size_t>(tui::kFirmwareLineMax)) {
          say("serial: a line of " + std::to_string(text.size()) +
              " characters; the firmware takes " + std::to_string(tui::kFirmwareLineMax) +
              " and loses the one after them");
        }
        lines_waiting_.push_back(std::move(bytes));
      }
      send_waiting_line();
      return;
    }
    case Kind::kPause:
    case Kind::kResume:
      if (paused_ != (c.kind == Kind::kPause)) {
        toggle_pause();
      }
      return;
    case Kind::kReset:
      if (!options_.record.empty()) {
        web_->error(page, "reset: a --record recording cannot hold a reset (quit and start again)");
        return;
      }
      if (server_ && server_->connected()) {
        web_->error(page, "reset: a debugger is connected; reset from gdb with 'monitor reset'");
        return;
      }
      target_->reset();
      say("reset: the board was powered on again");
      return;
    case Kind::kSpeed:
      speed_asked_ = c.speed;
      restart_pacing();
      if (c.speed > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "speed: %gx real time", c.speed);
        say(text);
      } else {
        say("speed: as fast as the host can");
      }
      return;
    case Kind::kTravel: {
      if (const std::string refused = travel_refused(); !refused.empty()) {
        web_->error(page, "travel: " + refused);
        return;
      }
      const History* h = history();
      const Cycles now = board_.now();
      const auto cycles = [](double seconds) {
        return static_cast<Cycles>(std::llround(std::abs(seconds) * kCpuHz));
      };
      Cycles goal = now;
      switch (c.goal) {
        case web::Command::Goal::kBy:
          goal = c.seconds < 0 ? (now > cycles(c.seconds) ? now - cycles(c.seconds) : 0)
                               : now + cycles(c.seconds);
          break;
        case web::Command::Goal::kStart:
          goal = h->start();
          break;
        case web::Command::Goal::kEnd:
          goal = h->end();
          break;
        case web::Command::Goal::kAt:
          goal = cycles(c.seconds);
          break;
      }
      travel_to(goal < now ? now - goal : 0, goal > now ? goal - now : 0);
      return;
    }
    case Kind::kAnalyzer:
    case Kind::kFrame:
      return;  // the view takes these itself
  }
}

void Live::web_frame() {
  if (!web_ || web_->pages() == 0) {
    return;
  }
  const Clock::time_point now = Clock::now();
  if (now - last_web_frame_ < kFrame) {
    return;
  }
  last_web_frame_ = now;
  web::Status s;
  s.now = board_.now();
  s.state = fault_ && halted() ? "fault" : halted() ? "halted" : paused_ ? "paused" : "running";
  s.speed_asked = speed_asked_;
  if (!halted() && !paused_) {
    s.speed = speed_;
  }
  if (load_.load() >= 0) {
    s.load = load_.load();
  }
  const Board::SerialOverflows o = board_.serial_overflows();
  s.overflows = o.count;
  s.overflow_characters = o.characters;
  s.misuses = board_.diagnostics().misuse_count();
  s.last_misuse = last_misuse_;
  if (fault_) {
    if (const std::optional<Board::Fault> f = board_.fault()) {
      s.fault = web::Fault{f->pc, board_.describe_address(f->pc), f->what, f->registers};
    }
  }
  for (int k = 0; k < 3; ++k) {
    const auto i = static_cast<std::size_t>(k);
    const tui::KnobView v = knobs_.view(board_, k);
    s.knobs[i] =
        web::KnobStatus{v.detents,
                        v.phase,
                        v.pending,
                        board_.encoder_bounce_max(k) > 0,
                        {board_.encoder_stuck_state(k, 0), board_.encoder_stuck_state(k, 1)}};
  }
  s.serial_idle_at = board_.serial_idle_at();
  s.lines_waiting = lines_waiting_.size();
  s.run = web_->run();
  if (const History* h = history()) {
    s.history.kept = true;
    s.history.start = h->start();
    s.history.end = h->end();
    s.history.inputs_ahead = h->inputs_ahead();
    s.history.memory = h->memory();
    s.history.bound = h->options().memory_bound;
  }
  s.history.refused = travel_refused();
  web_->frame(board_, s);
}

void Live::on_reset(Cycles before) {
  if (options_.trace) {
    // The trace runs on from where it was: the board's time went back to a reset's 0 or to a
    // snapshot's time.
    options_.trace->restart(board_, options_.trace->offset() + before - board_.now());
  }
  attach_pin_observers();
  if (web_) {
    web_->restart(board_);
    lines_waiting_.clear();
    if (session_ && options_.record.empty()) {
      session_.emplace();  // the page's session script starts again at this power-on
    }
  }
  knobs_.clear();
  load_.restart();
  fault_.reset();
  fault_registers_.clear();
  reports_seen_ = board_.diagnostics().reports().size();
  next_sample_ = 0;
  bit_rate_ = Board::kSerialBitRate;
  board_.serial_bit_rate(bit_rate_);
  framing_ = SerialFraming{};
  board_.serial_framing(framing_);
  if (web_) {
    web_->analyzer().set_serial_line(bit_rate_, framing_);
  }
  if (!terminal_) {
    print_screen(board_.now());  // the blank screen of power-on, or the snapshot's
  }
  restart_pacing();
}

std::optional<int> Live::start() {
  board_.serial_bit_rate(Board::kSerialBitRate);
  target_ = std::make_unique<gdb::BoardDebugTarget>(board_);
  target_->set_on_reset([this](Cycles before) { on_reset(before); });
  // The debugger's monitor words turn the knobs and type on the line as the keys do.
  target_->set_hands(gdb::BoardDebugTarget::Hands{
      [this](int knob, int detents) { knobs_.turn(knob, detents, board_.now()); },
      [this](const std::vector<std::uint8_t>& bytes) {
        set_line(Board::kSerialBitRate, SerialFraming{});
        feed_serial(bytes, "gdb");
      }});
  if (options_.kept_history != nullptr) {
    target_->set_history(options_.kept_history);
  } else if (options_.history && (options_.gdb_port || options_.view || options_.web)) {
    history_ = std::make_unique<History>(board_, *options_.history);
    history_->set_on_new_future([this](Cycles at) { new_future(at); });
    target_->set_history(history_.get());
  }
  try {
    open_ports();
    open_web();
    if (options_.view) {
      terminal_ = std::make_unique<Terminal>();
      board_.diagnostics().set_echo(false);
      watch_ = HangUpWatch(STDIN_FILENO, STDOUT_FILENO);
    } else {
      watch_ = HangUpWatch(-1, STDOUT_FILENO);
    }
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "trivane-sim: %s\n", e.what());
    return kExitUsage;
  }
  if (!options_.view) {
    print_screen(board_.now());
  }
  anchor_wall_ = speed_wall_ = Clock::now();
  anchor_virtual_ = speed_virtual_ = board_.now();
  next_sample_ = board_.now();
  return std::nullopt;
}

Cycles Live::pace(Clock::time_point wall) {
  const double speed = speed_asked_;
  if (speed <= 0) {
    return board_.now() + kCpuHz;
  }
  const double elapsed = std::chrono::duration<double>(wall - anchor_wall_).count();
  const Cycles goal = anchor_virtual_ + static_cast<Cycles>(elapsed * speed * kCpuHz);
  if (goal > board_.now() + static_cast<Cycles>(kMaxLagSeconds * speed * kCpuHz)) {
    // The host cannot keep up: run on from here instead of racing to make up the debt.
    anchor_wall_ = wall;
    anchor_virtual_ = board_.now();
    return board_.now() + static_cast<Cycles>(kCatchUpSeconds * speed * kCpuHz);
  }
  return goal;
}

void Live::hold() {
  restart_pacing();
  show(false);
  service_io(static_cast<int>(kFrame.count()));
}

void Live::measure_speed() {
  const double since = std::chrono::duration<double>(Clock::now() - speed_wall_).count();
  if (since >= kSpeedWindowSeconds) {
    speed_ = seconds_from_cycles(board_.now() - speed_virtual_) / since;
    speed_wall_ = Clock::now();
    speed_virtual_ = board_.now();
  }
}

void Live::wait_for_wall_clock(Cycles goal) {
  const double ahead = seconds_from_cycles(goal - anchor_virtual_) / speed_asked_ -
                       std::chrono::duration<double>(Clock::now() - anchor_wall_).count();
  service_io(std::clamp(static_cast<int>(ahead * 1000), 1, 10));
}

int Live::finish() {
  const std::size_t end_notes = board_.diagnostics().reports().size();
  board_.flush_reports();
  check_notes();
  const bool gone = hung_up_ && watch_.gone_now();
  if (gone && terminal_) {
    // Nothing written to it arrives, and its modes no longer matter.
    terminal_->abandon();
  }
  terminal_.reset();
  const int recorded = write_recording();
  if (!options_.view) {
    if (board_.display_version() != printed_version_ && board_.screen() != printed_rows_) {
      print_screen(board_.screen_changed_at());
    }
  } else {
    for (const Report& r : board_.diagnostics().reports()) {
      if (r.kind == Report::Kind::kMisuse) {
        std::fprintf(stderr, "%s\n", Diagnostics::format(r).c_str());
      }
    }
    // What the end of the run noted (the receive overflows in all, say) went to the view's
    // message line, which is gone now.
    const std::vector<Report>& reports = board_.diagnostics().reports();
    for (std::size_t i = end_notes; i < reports.size(); ++i) {
      if (reports[i].kind == Report::Kind::kNote) {
        std::printf("trivane-sim: %s: %s\n", reports[i].source.c_str(), reports[i].message.c_str());
      }
    }
  }
  std::printf("trivane-sim: stopped at t=%s of virtual time\n",
              tui::format_seconds(board_.now()).c_str());
  std::fflush(stdout);
  if (hung_up_) {
    // Said on standard error, which may still reach a log when the terminal is gone.
    std::fprintf(stderr, "trivane-sim: %s; the run ended at t=%s\n",
                 gone ? "the terminal went away (hang-up)" : "hang-up (SIGHUP)",
                 tui::format_seconds(board_.now()).c_str());
  }
  if (fault_) {
    std::fprintf(stderr, "trivane-sim: %s\n", fault_->c_str());
    if (!fault_registers_.empty()) {
      std::fprintf(stderr, "trivane-sim: registers at the fault:\n%s", fault_registers_.c_str());
    }
    return kExitFault;
  }
  if (recorded != kExitOk) {
    return recorded;
  }
  if (!options_.view && board_.diagnostics().has_misuse()) {
    return kExitFault;
  }
  return hung_up_ ? kExitHangUp : kExitOk;
}

int Live::write_recording() {
  if (!session_ || options_.record.empty()) {
    return kExitOk;
  }
  const scenario::SessionRecorder recorder = session_->script(session_origin_, board_.now());
  std::FILE* out = std::fopen(options_.record.c_str(), "wb");
  const std::string& text = recorder.text();
  const bool written =
      out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out != nullptr && std::fclose(out) != 0) {
    out = nullptr;
  }
  if (!written || out == nullptr) {
    std::fprintf(stderr, "trivane-sim: cannot write the recording '%s'\n", options_.record.c_str());
    return kExitUsage;
  }
  std::printf("trivane-sim: %zu actions recorded into %s (replay: trivane-sim --script %s)\n",
              recorder.actions(), options_.record.c_str(), options_.record.c_str());
  return kExitOk;
}

int Live::run() {
  SignalGuard signals;
  // The page offers the session as a script to download, unless a debugger may change the board.
  if (!options_.record.empty() || (options_.web && !options_.gdb_port)) {
    session_.emplace();
    session_origin_ = "from power-on, firmware " +
                      (options_.firmware.empty() ? std::string("trivane.elf") : options_.firmware);
  }
  if (const std::optional<int> failed = start()) {
    return *failed;
  }
  const Cycles end = options_.run_for ? board_.now() + *options_.run_for : kNever;
  while (!quit_) {
    const bool max_speed = speed_asked_ <= 0;
    service_io(halted() || paused_ || !max_speed ? 1 : 0);
    if (quit_) {
      break;
    }
    if (options_.debugger_only && server_) {
      debugger_seen_ |= server_->connected();
      if (debugger_seen_ && !server_->connected()) {
        break;  // the debugger has gone: the held run ends
      }
    }
    if (halted() || paused_) {
      hold();
      continue;
    }
    const Clock::time_point wall = Clock::now();
    const Cycles goal = std::min(pace(wall), end);
    advance(goal, wall + kRunBudget);
    measure_speed();
    show(false);
    if (board_.now() >= end || (!options_.view && fault_ && !server_ && !web_)) {
      break;
    }
    if (!max_speed && board_.now() >= goal) {
      wait_for_wall_clock(goal);
    }
  }
  if (hung_up_) {
    signals.ignore_hang_ups();
  }
  return finish();
}

}  // namespace

int run_live(Board& board, const LiveOptions& options) { return Live(board, options).run(); }

double next_speed(double asked, int direction) {
  // 0 stands for as fast as possible, the fastest of all.
  if (direction > 0) {
    return asked <= 0 ? 1 : asked < 1 ? 1 : asked < 10 ? 10 : 0;
  }
  return asked <= 0 ? 10 : asked > 10 ? 10 : asked > 1 ? 1 : 0;
}

std::optional<double> parse_speed(const std::string& text) {
  if (text == "max") {
    return 0.0;
  }
  std::string number = text;
  if (!number.empty() && number.back() == 'x') {
    number.pop_back();
  }
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(number, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (number.empty() || used != number.size() || !(value > 0) || value > 1e6) {
    return std::nullopt;
  }
  return value;
}

}  // namespace sim::live
