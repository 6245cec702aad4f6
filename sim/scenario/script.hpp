#pragma once
// Scenario scripts: one command a line, `#` starts a comment, durations such as `3s`, `2.5ms`,
// `85us`, texts in double quotes with the escapes \r \n \t \\ \" \xHH.
//
//   wait DURATION                      at TIME                 baud RATE
//   framing 7E2 (data bits 5-8, parity N E O M S, stop bits 1-2)
//   send "TEXT" [nowait]               send-error              send-break DURATION
//   turn ENC DETENTS [every DURATION]  step ENC PHASES [every DURATION]
//   expect row R "TEXT"                expect screen "ROW0" "ROW1" "ROW2" "ROW3"
//   until [raw] row R "TEXT" [within DURATION]
//   until [raw] screen "ROW0" "ROW1" "ROW2" "ROW3" [within DURATION]
//   expect var NAME VALUE              set var NAME VALUE
//   bounce ENC DURATION                bounce ENC off
//   print                              screenshot "FILE.png"
//   fault display busy|dead            fault knob ENC A|B low|high
//   fault clear                        display-corner slow|typical
//
// `until` judges the screen once the display has been still for kSettle (no instruction or data
// written, the last one executed), so a state the display only passes through while the
// firmware writes it does not count; `until raw` judges every state.
// Variable names are firmware symbols with [INDEX] and .FIELD, e.g. encoders[1].counterValue.
// A screenshot's file is a relative path without '..', written below the working directory.
//
// Parsing checks everything a run would trip over later (ranges, text lengths), so a malformed
// script is rejected before the board runs at all.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "time/scheduler.hpp"

namespace scenario {

inline constexpr int kRows = 4;
inline constexpr int kColumns = 20;
inline constexpr int kEncoders = 3;
inline constexpr sim::Cycles kDefaultStepEvery = 10 * (sim::kCpuHz / 1000);  // 10 ms
inline constexpr sim::Cycles kDefaultWithin = sim::kCpuHz;                   // 1 s
inline constexpr sim::Cycles kSettle = sim::kCpuHz / 10'000;                 // 100 us

// A script that cannot be run; what() reads "FILE:LINE:COLUMN: MESSAGE".
class ScriptError : public std::runtime_error {
 public:
  ScriptError(const std::string& file, int line, int column, const std::string& message);
  const std::string& file() const { return file_; }
  int line() const { return line_; }
  int column() const { return column_; }
  const std::string& message() const { return message_; }

 private:
  std::string file_;
  int line_;
  int column_;
  std::string message_;
};

struct Command {
  enum class Kind {
    kWait,
    kAt,
    kBaud,
    kFraming,
    kSend,
    kSendError,
    kSendBreak,
    kTurn,
    kStep,
    kExpectRow,
    kExpectScreen,
    kUntilRow,
    kUntilScreen,
    kBounce,
    kPrint,
    kExpectVar,
    kSetVar,
    kScreenshot,
    kFault,
    kDisplayCorner,
  };
  // What a fault command injects.
  enum class Fault { kClear, kDisplayBusy, kDisplayDead, kKnobStuck };
  Kind kind = Kind::kPrint;
  int line = 0;          // 1-based line in the script
  std::string text;      // the line as written, without its comment, for messages
  sim::Cycles time = 0;  // wait, at, send-break, bounce (0 = off), turn/step interval, until limit
  double bit_rate = 0;   // baud: bits per second
  sim::SerialFraming framing;  // framing
  int encoder = 0;             // turn, step, bounce
  int count = 0;               // turn: detents, step: phase steps; positive is clockwise
  int row = 0;                 // expect row, until row
  Fault fault = Fault::kClear;
  bool slow = false;                // display-corner: slow rather than typical
  int contact = 0;                  // fault knob: 0 = A, 1 = B
  bool low = false;                 // fault knob: held low (closed) or high (open)
  bool raw = false;                 // until raw: every state counts, settled or not
  bool nowait = false;              // send nowait: queue the bytes and go on at once
  std::string name;                 // expect var, set var: the variable; screenshot: the file
  int name_column = 0;              // where the name, the file or at's TIME starts, for messages
  std::int64_t value = 0;           // expect var, set var
  std::vector<std::uint8_t> bytes;  // send
  std::vector<std::string> rows;    // expect, until: the expected row texts, padded to 20
};

struct Script {
  std::string file;
  std::vector<Command> commands;
};

// One line per command for --list: its syntax and what it does.
struct CommandHelp {
  const char* syntax;
  const char* what;
};
const std::vector<CommandHelp>& command_help();

// Parses a whole script; `file` names it in messages. Throws ScriptError.
Script parse_script(std::string_view source, const std::string& file);
// The largest script file load_script reads: far more than anyone writes or records, and small
// enough to parse in memory.
inline constexpr std::uint64_t kMaxScriptBytes = 16u << 20;
// Reads and parses a script file. Throws ScriptError, also when the file cannot be read, is not
// a regular file (a device or a pipe would be read without end) or is larger than
// kMaxScriptBytes.
Script load_script(const std::string& path);

// Single values, shared with the command line. They throw std::invalid_argument with a message
// that says what is wrong (without the position, which the caller adds).
sim::Cycles parse_duration(std::string_view word);
// The contents of a quoted text (without the quotes), escapes resolved.
std::string parse_text(std::string_view body);

// Text from a script as messages show it: bytes outside printable ASCII as \xHH (so a NUL does not
// end a message and no raw byte reaches the terminal), cut after `max` bytes of the text with
// "..." appended.
std::string printable(std::string_view text, std::size_t max);
inline constexpr std::size_t kShownWordMax = 40;
inline constexpr std::size_t kShownLineMax = 200;
inline constexpr std::size_t kShownPathMax = 200;  // paths and values of the command line
// A word in single quotes as printable() shows it, cut after `max` bytes and then followed by
// its length, e.g. 'aaa...' (1048576 bytes).
std::string quote_word(std::string_view word, std::size_t max = kShownWordMax);

// Formats a virtual time as seconds, e.g. "3.014200 s".
std::string format_time(sim::Cycles t);
// The text padded with blanks to a row's 20 columns.
std::string pad_row(std::string_view text);

}  // namespace scenario
