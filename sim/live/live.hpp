#pragma once
// The board run live, as a program people use: paced against the wall clock (real time by
// default), with the terminal view, the browser view or headless, a pseudo-terminal on the
// serial port, a GDB server and a pin trace. Virtual time stands still while the debugger holds the
// target.

#include <optional>
#include <string>

#include "board/board.hpp"
#include "history/history.hpp"
#include "time/scheduler.hpp"
#include "web/server.hpp"

namespace sim::vcd {
class PinTrace;
}

namespace sim::live {

struct LiveOptions {
  bool view = true;                // the terminal view; false prints each new screen instead
  double speed = 1;                // virtual seconds per wall second; 0: as fast as possible
  std::optional<Cycles> run_for;   // end after this much virtual time; default: until quit
  bool serial_pty = false;         // open a pseudo-terminal on the serial port
  std::optional<int> gdb_port;     // serve the GDB remote protocol on 127.0.0.1 (0: any port)
  bool gdb_wait = false;           // hold the board at the reset vector until a debugger attaches
  vcd::PinTrace* trace = nullptr;  // a trace already observing the board, if any
  std::string firmware;            // the image's path, for the debugger's command line hint
  std::string record;              // write the session as a scenario script into this file
  // The history for going back in time, kept while a debugger port or the view is open (where
  // someone can go back); nullopt: none.
  std::optional<History::Options> history = History::Options{};
  // A history already recording the board (a failed script's): used instead of a new one.
  History* kept_history = nullptr;
  // The board runs only under the debugger: halted until one attaches, and the run ends when
  // it goes (a failed script held for a debugger).
  bool debugger_only = false;
  // Serve the board's page here (no terminal view then); its session script can be downloaded.
  std::optional<web::ListenAddress> web;
};

// Runs until the user quits (q, Ctrl-C, a signal), `run_for` has passed, the debugger kills
// the target or the terminal goes away. Answers the exit code (scenario/exit_codes.hpp): ok;
// usage when a port cannot be opened; fault when the firmware faulted (or, headless, when a
// model reported a misuse); hang-up when the terminal went away (SIGHUP, the view's terminal
// polling as hung up, the output's reader gone), after a run that would otherwise have been ok.
// What the run writes is finished all the same. SIGPIPE is ignored from the call on.
int run_live(Board& board, const LiveOptions& options);

// The speed the view's s key (direction 1) or S key (-1) goes to from `asked`: 1x, 10x, as fast
// as possible (0), round again.
double next_speed(double asked, int direction);

// "as fast as possible" or "N" for --speed; nullopt when the text is neither.
std::optional<double> parse_speed(const std::string& text);

}  // namespace sim::live
