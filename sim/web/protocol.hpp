#pragma once
// The messages between the board and its page (docs/web.md describes them for page authors).
// Every message is one WebSocket text frame holding one JSON object with a "type".
//
// Page to board: commands (turn, bounce, stuck, send, pause, resume, reset, speed, travel,
// analyzer, frame). parse_command checks each completely, and a message that is not one answers
// with the reason, so nothing a page sends can reach the board half understood. Board to page:
// hello (once, with what the page needs to draw the display exactly as the PNG renderer does),
// frame (the status, the display when it changed, new pin changes in a compact form and the decoded
// annotations), log (a line for the console), future (an input given in the past dropped what came
// after it) and error (a command refused).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "time/scheduler.hpp"
#include "web/analyzer.hpp"

namespace sim::web {

inline constexpr int kProtocolVersion = 1;
// The largest message the board reads from a page; a larger one closes that page's connection.
inline constexpr std::size_t kMaxMessage = 8192;
// Detents one turn command may ask for, either way.
inline constexpr int kMaxDetents = 100;
// Printable ASCII characters a line to send may hold (the firmware takes 40; the rest shows what
// it makes of a longer one).
inline constexpr std::size_t kMaxLine = 80;
// Idle line the board leaves after each line it sends, so the firmware has shown it before the
// next one comes (a host must leave 2 ms after 20 characters, 3 ms after 40).
inline constexpr Cycles kLineGap = 5 * kCpuHz / 1000;
// Seconds one travel command may go back or forward by (an hour of history is ~11 GiB).
inline constexpr double kMaxTravelSeconds = 3600;

struct Command {
  enum class Kind {
    kTurn,
    kBounce,
    kStuck,
    kSend,
    kPause,
    kResume,
    kReset,
    kSpeed,
    kTravel,
    kAnalyzer,
    kFrame
  };
  // travel: by `seconds` (back when negative), to the start or end of the history, or to the
  // time `seconds`.
  enum class Goal { kBy, kStart, kEnd, kAt };
  Kind kind = Kind::kPause;
  int knob = 0;
  int detents = 0;                 // turn
  bool on = false;                 // bounce, analyzer
  int contact = 0;                 // stuck: 0 = A, 1 = B
  std::optional<bool> stuck_low;   // stuck: closed (true), open (false) or freed (nullopt)
  std::vector<std::string> lines;  // send: each is sent with CR
  double speed = 1;                // speed: virtual seconds per wall second, 0 as fast as it goes
  std::uint64_t seq = 0;           // frame: the frame the page has drawn
  Cycles window = 0;               // analyzer: the span the page shows; 0 for all it can get
  Goal goal = Goal::kBy;           // travel
  double seconds = 0;              // travel: by this much (kBy) or to this time (kAt)
};

struct ParseError {
  std::string message;
};

// One message from a page: the command, or what is wrong with it.
std::variant<Command, ParseError> parse_command(std::string_view message);

struct Hello {
  std::vector<std::string> pins;          // names, by Pin
  std::array<int, 3> steps_per_detent{};  // per knob
  std::string firmware;                   // the image's file name
  bool recording = false;                 // the session script can be downloaded
};
std::string hello_message(const Hello& hello);

struct Fault {
  std::uint32_t pc = 0;
  std::string where;  // "0x000012a4 (encoder_update+0x1c)"
  std::string what;
  std::optional<std::array<std::uint32_t, 17>> registers;
};

struct KnobStatus {
  int detents = 0;  // detents sent from the page and the keys, clockwise positive
  int phase = 0;
  int pending = 0;  // phase steps still to play
  bool bounce = false;
  std::array<std::optional<bool>, 2> stuck{};  // A, B: closed (true), open (false), free
};

// The history for going back in time, as the page's time travel controls show it.
struct HistoryStatus {
  bool kept = false;             // the run keeps one
  std::string refused;           // why the page cannot go back now ("" when it can)
  Cycles start = 0;              // the earliest time it reaches
  Cycles end = 0;                // the furthest time the board reached in this future
  std::size_t inputs_ahead = 0;  // logged inputs after now, which a new input would drop
  std::size_t memory = 0;        // bytes its snapshots and inputs take
  std::size_t bound = 0;         // bytes they may take
};

struct Status {
  Cycles now = 0;
  std::uint64_t run = 0;          // counts power-ons: times are of this run
  std::string state = "running";  // running, paused, halted, fault
  double speed_asked = 1;         // 0: as fast as it goes
  std::optional<double> speed;    // measured, virtual seconds per wall second
  std::optional<double> load;     // share of time outside the idle loop
  std::uint64_t overflows = 0;
  std::uint64_t overflow_characters = 0;
  std::size_t misuses = 0;
  std::string last_misuse;
  std::optional<Fault> fault;
  std::array<KnobStatus, 3> knobs{};
  Cycles serial_idle_at = 0;  // when the line has sent what is queued
  std::size_t lines_waiting = 0;
  HistoryStatus history;
};

struct Display {
  std::uint64_t version = 0;
  bool on = true;
  std::array<std::string, 4> rows;
  std::array<std::array<std::uint8_t, 8>, 8> glyphs{};
};

// What one page gets in one frame besides the shared status.
struct FrameExtras {
  std::uint64_t seq = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_dropped = 0;
  const Display* display = nullptr;  // when it changed since the page's last frame
  // New pin changes and annotations, and the levels now (the analyzer open), or none.
  const Taken<PinChange>* changes = nullptr;
  const Taken<Annotation>* annotations = nullptr;
  std::uint32_t levels = 0;
  std::uint64_t skipped = 0;  // changes left out before the page's window
  // The board went back in time: the page's trace and annotations start afresh from these.
  bool rewound = false;
};

// The status as JSON, encoded once a frame for every page.
std::string status_json(const Status& status);
std::string frame_message(const std::string& status, const FrameExtras& extras);

// A console line of run `run` (Status::run) at `at`.
std::string log_message(Cycles at, std::uint64_t run, const std::string& kind,
                        const std::string& text);
// An input given at `at`, in the past, started a new future: what came after `at` is gone.
std::string future_message(Cycles at, std::uint64_t run);
std::string error_message(const std::string& text);

// The compact form of pin changes: [dt, code, dt, code, ...] with dt in cycles since the change
// before (the first since `from`), code = pin * 2 + level.
std::vector<std::uint64_t> compact_changes(const std::vector<PinChange>& changes, Cycles from);

}  // namespace sim::web
