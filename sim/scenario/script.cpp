#include "scenario/script.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "file/input_file.hpp"
#include "text/hex.hpp"

namespace scenario {

ScriptError::ScriptError(const std::string& file, int line, int column, const std::string& message)
    : std::runtime_error(line > 0 ? file + ":" + std::to_string(line) + ":" +
                                        std::to_string(column) + ": " + message
                                  : file + ": " + message),
      file_(file),
      line_(line),
      column_(column),
      message_(message) {}

namespace {

struct Token {
  std::string_view raw;  // a bare word, or the body of a quoted text without its quotes
  bool quoted = false;
  int column = 0;  // 1-based
};

// Splits one line into words and quoted texts; a `#` outside quotes ends the line.
std::vector<Token> tokenize(std::string_view line, const std::string& file, int line_no) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#') {
      break;
    }
    const int column = static_cast<int>(i) + 1;
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < line.size() && line[j] != '"') {
        j += line[j] == '\\' ? 2 : 1;
      }
      if (j >= line.size()) {
        throw ScriptError(file, line_no, column,
                          "unterminated text " + quote_word(line.substr(i)) +
                              ": a text ends with a double quote on the same line");
      }
      tokens.push_back(Token{line.substr(i + 1, j - i - 1), true, column});
      i = j + 1;
      if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#') {
        throw ScriptError(
            file, line_no, static_cast<int>(i) + 1,
            "a blank must follow the text " + quote_word(line.substr(column - 1, i - column + 1)));
      }
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '#' &&
           line[j] != '"') {
      ++j;
    }
    tokens.push_back(Token{line.substr(i, j - i), false, column});
    i = j;
  }
  return tokens;
}

// Parses one command line's tokens into `cmd`.
class LineParser {
 public:
  LineParser(const std::vector<Token>& tokens, const std::string& file, int line)
      : tokens_(tokens), file_(file), line_(line) {}

  Command parse() {
    Command cmd;
    cmd.line = line_;
    const std::string_view name = tokens_[0].raw;
    if (tokens_[0].quoted) {
      fail(tokens_[0], "a line starts with a command, not with a text");
    }
    next_ = 1;
    if (name == "wait") {
      cmd.kind = Command::Kind::kWait;
      cmd.time = duration(take_word("DURATION"));
    } else if (name == "at") {
      cmd.kind = Command::Kind::kAt;
      const Token& t = take_word("TIME");
      cmd.time = duration(t);
      cmd.name_column = t.column;
    } else if (name == "baud") {
      cmd.kind = Command::Kind::kBaud;
      cmd.bit_rate = bit_rate(take_word("RATE"));
    } else if (name == "framing") {
      cmd.kind = Command::Kind::kFraming;
      const Token& t = take_word("FRAMING");
      const std::optional<sim::SerialFraming> f = sim::SerialFraming::parse(t.raw);
      if (!f) {
        fail(t, "bad framing " + quote_word(t.raw) +
                    ": expected data bits 5 to 8, parity N, E, O, M or S and stop bits 1 or 2, "
                    "e.g. 8N1, 7E2");
      }
      cmd.framing = *f;
    } else if (name == "send") {
      cmd.kind = Command::Kind::kSend;
      const Token& t = take_text("\"TEXT\"");
      const std::string bytes = text(t);
      if (bytes.empty()) {
        fail(t, "send needs at least one character");
      }
      cmd.bytes.assign(bytes.begin(), bytes.end());
      cmd.nowait = optional_keyword("nowait");
    } else if (name == "send-error") {
      cmd.kind = Command::Kind::kSendError;
    } else if (name == "send-break") {
      cmd.kind = Command::Kind::kSendBreak;
      const Token& t = take_word("DURATION");
      cmd.time = duration(t);
      if (cmd.time == 0) {
        fail(t, "a break lasts longer than 0");
      }
    } else if (name == "turn" || name == "step") {
      const bool turn = name == "turn";
      cmd.kind = turn ? Command::Kind::kTurn : Command::Kind::kStep;
      cmd.encoder = encoder(take_word("ENC"));
      cmd.count = integer(take_word(turn ? "DETENTS" : "PHASES"), -100000, 100000,
                          turn ? "detents" : "phase steps");
      cmd.time = kDefaultStepEvery;
      if (optional_keyword("every")) {
        cmd.time = duration(take_word("DURATION"));
      }
    } else if ((name == "expect" || name == "set") && optional_keyword("var")) {
      cmd.kind = name == "set" ? Command::Kind::kSetVar : Command::Kind::kExpectVar;
      const Token& n = take_word("NAME");
      cmd.name = std::string(n.raw);
      cmd.name_column = n.column;
      cmd.value = value(take_word("VALUE"));
    } else if (name == "set") {
      fail(next_ < tokens_.size() ? tokens_[next_] : tokens_[0], "set takes var NAME VALUE");
    } else if (name == "expect" || name == "until") {
      const bool until = name == "until";
      cmd.raw = until && optional_keyword("raw");
      const Token& what = take_word(until ? "row or screen" : "row, screen or var");
      if (what.raw == "row") {
        cmd.kind = until ? Command::Kind::kUntilRow : Command::Kind::kExpectRow;
        cmd.row = integer(take_word("R"), 0, kRows - 1, "row");
        cmd.rows.push_back(row_text(take_text("\"TEXT\"")));
      } else if (what.raw == "screen") {
        cmd.kind = until ? Command::Kind::kUntilScreen : Command::Kind::kExpectScreen;
        for (int r = 0; r < kRows; ++r) {
          cmd.rows.push_back(row_text(take_text("\"ROW" + std::to_string(r) + "\"")));
        }
      } else {
        fail(what, std::string(name) +
                       (until ? " takes row or screen" : " takes row, screen or var") + ", not " +
                       quote_word(what.raw));
      }
      if (until) {
        cmd.time = kDefaultWithin;
        if (optional_keyword("within")) {
          cmd.time = duration(take_word("DURATION"));
        }
      }
    } else if (name == "bounce") {
      cmd.kind = Command::Kind::kBounce;
      cmd.encoder = encoder(take_word("ENC"));
      const Token& t = take_word("DURATION or off");
      cmd.time = t.raw == "off" ? 0 : duration(t);
    } else if (name == "fault") {
      cmd.kind = Command::Kind::kFault;
      const Token& what = take_word("display, knob or clear");
      if (what.raw == "clear") {
        cmd.fault = Command::Fault::kClear;
      } else if (what.raw == "display") {
        const Token& how = take_word("busy or dead");
        if (how.raw == "busy") {
          cmd.fault = Command::Fault::kDisplayBusy;
        } else if (how.raw == "dead") {
          cmd.fault = Command::Fault::kDisplayDead;
        } else {
          fail(how, "fault display takes busy or dead, not " + quote_word(how.raw));
        }
      } else if (what.raw == "knob") {
        cmd.fault = Command::Fault::kKnobStuck;
        cmd.encoder = encoder(take_word("ENC"));
        const Token& contact = take_word("A or B");
        if (contact.raw != "A" && contact.raw != "B") {
          fail(contact, "a knob's contacts are A and B, not " + quote_word(contact.raw));
        }
        cmd.contact = contact.raw == "A" ? 0 : 1;
        const Token& level = take_word("low or high");
        if (level.raw != "low" && level.raw != "high") {
          fail(level, "a stuck contact is held low or high, not " + quote_word(level.raw));
        }
        cmd.low = level.raw == "low";
      } else {
        fail(what, "fault takes display, knob or clear, not " + quote_word(what.raw));
      }
    } else if (name == "display-corner") {
      cmd.kind = Command::Kind::kDisplayCorner;
      const Token& t = take_word("slow or typical");
      if (t.raw != "slow" && t.raw != "typical") {
        fail(t, "display-corner takes slow or typical, not " + quote_word(t.raw));
      }
      cmd.slow = t.raw == "slow";
    } else if (name == "print") {
      cmd.kind = Command::Kind::kPrint;
    } else if (name == "screenshot") {
      cmd.kind = Command::Kind::kScreenshot;
      const Token& t = take_text("\"FILE.png\"");
      cmd.name = picture_path(t);
      cmd.name_column = t.column;
    } else {
      fail(tokens_[0],
           "unknown command " + quote_word(name) +
               " (commands: wait at baud framing send send-error send-break turn step expect "
               "until set bounce fault display-corner print screenshot; trivane-sim --list shows "
               "them)");
    }
    if (next_ < tokens_.size()) {
      const Token& extra = tokens_[next_];
      fail(extra,
           "unexpected " + quote_word(extra.raw) + " after the " + std::string(name) + " command");
    }
    return cmd;
  }

 private:
  [[noreturn]] void fail(const Token& t, const std::string& message) const {
    throw ScriptError(file_, line_, t.column, message);
  }
  [[noreturn]] void missing(const std::string& what) const {
    const Token& last = tokens_.back();
    const int after = last.column + static_cast<int>(last.raw.size()) + (last.quoted ? 2 : 0);
    throw ScriptError(file_, line_, after,
                      std::string(tokens_[0].raw) + ": " + what + " is missing");
  }

  const Token& take_word(const std::string& what) {
    if (next_ >= tokens_.size()) {
      missing(what);
    }
    const Token& t = tokens_[next_++];
    if (t.quoted) {
      fail(t,
           "expected " + what + " here, not the text \"" + printable(t.raw, kShownWordMax) + "\"");
    }
    return t;
  }
  const Token& take_text(const std::string& what) {
    if (next_ >= tokens_.size()) {
      missing(what);
    }
    const Token& t = tokens_[next_++];
    if (!t.quoted) {
      fail(t, "expected a text in double quotes here, not " + quote_word(t.raw));
    }
    return t;
  }
  bool optional_keyword(std::string_view keyword) {
    if (next_ < tokens_.size() && !tokens_[next_].quoted && tokens_[next_].raw == keyword) {
      ++next_;
      return true;
    }
    return false;
  }

  sim::Cycles duration(const Token& t) const {
    try {
      return parse_duration(t.raw);
    } catch (const std::invalid_argument& e) {
      fail(t, e.what());
    }
  }
  std::string text(const Token& t) const {
    try {
      return parse_text(t.raw);
    } catch (const std::invalid_argument& e) {
      fail(t, e.what());
    }
  }
  std::string row_text(const Token& t) const {
    const std::string s = text(t);
    if (s.size() > static_cast<std::size_t>(kColumns)) {
      fail(t, "a row shows 20 characters; this text has " + std::to_string(s.size()));
    }
    return pad_row(s);
  }
  int integer(const Token& t, int lo, int hi, const std::string& what) const {
    std::string_view s = t.raw;
    if (!s.empty() && s[0] == '+') {
      s.remove_prefix(1);
    }
    long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
      fail(t, "bad " + what + " " + quote_word(t.raw) + ": expected a whole number");
    }
    if (value < lo || value > hi) {
      fail(t, what + " " + quote_word(t.raw) + " is out of range " + std::to_string(lo) + " to " +
                  std::to_string(hi));
    }
    return static_cast<int>(value);
  }
  int encoder(const Token& t) const { return integer(t, 0, kEncoders - 1, "encoder"); }
  // A whole number in decimal or 0x hex, negative or not, or a character in single quotes.
  std::int64_t value(const Token& t) const {
    std::string_view s = t.raw;
    if (s.size() == 3 && s.front() == '\'' && s.back() == '\'') {
      return static_cast<unsigned char>(s[1]);
    }
    const bool negative = !s.empty() && s[0] == '-';
    if (negative || (!s.empty() && s[0] == '+')) {
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
      fail(t, "bad value " + quote_word(t.raw) +
                  ": expected a whole number (42, -1, 0x2a) or a character ('+')");
    }
    if ((negative && magnitude > 0x8000'0000u) || magnitude > 0xFFFF'FFFFu) {
      fail(t, "value " + quote_word(t.raw) + " is out of range -2147483648 to 4294967295");
    }
    return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  }
  // A picture's file: relative, without '..', so a script writes only below where it runs.
  std::string picture_path(const Token& t) const {
    std::string path = text(t);
    if (path.size() < 5 || path.substr(path.size() - 4) != ".png") {
      fail(t, "a screenshot is a PNG file: the name ends in .png");
    }
    if (path.front() == '/') {
      fail(t, "a screenshot's file is a path relative to the working directory, not " +
                  quote_word(path));
    }
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) {
        end = path.size();
      }
      if (path.compare(start, end - start, "..") == 0) {
        fail(t, "a screenshot's file stays below the working directory: no '..' in " +
                    quote_word(path));
      }
      start = end + 1;
    }
    for (const char c : path) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        fail(t, "a screenshot's file name has no control characters");
      }
    }
    return path;
  }
  double bit_rate(const Token& t) const {
    const std::string s(t.raw);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || errno != 0 || !(s[0] >= '0' && s[0] <= '9')) {
      fail(t, "bad bit rate " + quote_word(t.raw) + ": expected a number of bits per second");
    }
    // The receiver samples at 1/12 of a bit with a 1.4 MHz clock; far outside that is a typo.
    if (value < 50 || value > 2'000'000) {
      fail(t, "bit rate " + quote_word(t.raw) + " is out of range 50 to 2000000");
    }
    return value;
  }

  const std::vector<Token>& tokens_;
  const std::string& file_;
  int line_;
  std::size_t next_ = 0;
};

}  // namespace

const std::vector<CommandHelp>& command_help() {
  static const std::vector<CommandHelp> list = {
      {"wait DURATION", "advances virtual time"},
      {"at TIME", "runs until TIME after power-on; fails if the script is already past it"},
      {"baud RATE", "the serial peer's bit rate for later sends"},
      {"framing 8N1|7E2|...",
       "the serial peer's framing for later sends: data bits 5-8, parity N E O M S (none, even, "
       "odd, mark, space), stop bits 1-2"},
      {"send \"TEXT\" [nowait]",
       "sends the bytes back to back (8N1 unless framing says otherwise); returns after the last "
       "stop bit (nowait: at once)"},
      {"send-error", "one character with a framing error, then a frame of idle line"},
      {"send-break DURATION", "holds the serial line low"},
      {"turn ENC DETENTS [every DURATION]",
       "turns knob ENC (0-2) by detents, one phase step each DURATION (10ms); + is clockwise"},
      {"step ENC PHASES [every DURATION]", "the same in raw phase steps"},
      {"expect row R \"TEXT\"", "row R (0-3) shows TEXT, padded with blanks to 20 characters"},
      {"expect screen \"ROW0\" \"ROW1\" \"ROW2\" \"ROW3\"", "all four rows show their texts"},
      {"expect var NAME VALUE",
       "the firmware variable NAME (e.g. encoders[1].counterValue) holds VALUE"},
      {"set var NAME VALUE", "writes VALUE into the firmware variable NAME"},
      {"until row R \"TEXT\" [within DURATION]",
       "runs until row R shows TEXT on a settled display (still 100us); fails after DURATION (1s)"},
      {"until screen \"ROW0\" \"ROW1\" \"ROW2\" \"ROW3\" [within DURATION]",
       "the same for all four rows"},
      {"until raw row|screen ... [within DURATION]",
       "the same, but any state counts, also one the display passes through while written"},
      {"bounce ENC DURATION", "contact bounce of up to DURATION on each later step of knob ENC"},
      {"bounce ENC off", "ends the bounce"},
      {"fault display busy",
       "the display answers busy to every busy-flag read and takes nothing, until fault clear"},
      {"fault display dead", "E does not reach the display: it latches nothing, drives nothing"},
      {"fault knob ENC A|B low|high",
       "contact A or B of knob ENC held closed (low) or open (high), whatever the knob does"},
      {"fault clear", "ends every injected fault; the parts go on from the state they kept"},
      {"display-corner slow|typical",
       "the display's slowest oscillator (190 kHz: execution times x 270/190) and a 2.7 V "
       "power-on (40 ms before its initialisation), or back to typical; first in a script to "
       "judge the power-on"},
      {"print", "prints the screen with the virtual time"},
      {"screenshot \"FILE.png\"", "writes a picture of the display now (relative path, no '..')"},
  };
  return list;
}

sim::Cycles parse_duration(std::string_view word) {
  const std::string shown = quote_word(word);
  const std::string hint = ": expected a number and a unit s, ms, us or ns, e.g. 3s, 2.5ms, 85us";
  std::size_t i = 0;
  unsigned __int128 mantissa = 0;
  int fraction_digits = 0;
  int digits = 0;
  bool point = false;
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (c >= '0' && c <= '9') {
      if (digits >= 18) {
        throw std::invalid_argument("duration " + shown + " has too many digits");
      }
      mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
      ++digits;
      fraction_digits += point ? 1 : 0;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) {
    throw std::invalid_argument("bad duration " + shown + hint);
  }
  const std::string_view unit = word.substr(i);
  unsigned __int128 per_second_divisor = 0;  // unit = 1 / divisor seconds
  if (unit == "s") {
    per_second_divisor = 1;
  } else if (unit == "ms") {
    per_second_divisor = 1'000;
  } else if (unit == "us") {
    per_second_divisor = 1'000'000;
  } else if (unit == "ns") {
    per_second_divisor = 1'000'000'000;
  } else {
    throw std::invalid_argument("bad duration " + shown + hint);
  }
  unsigned __int128 divisor = per_second_divisor;
  for (int k = 0; k < fraction_digits; ++k) {
    divisor *= 10;
  }
  // Rounded to the nearest cycle of the 24 MHz clock.
  const unsigned __int128 cycles = (mantissa * sim::kCpuHz + divisor / 2) / divisor;
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(sim::kCpuHz) * 1'000'000;
  if (cycles > kLimit) {
    throw std::invalid_argument("duration " + shown + " is longer than 1000000 s");
  }
  return static_cast<sim::Cycles>(cycles);
}

std::string parse_text(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= body.size()) {
      throw std::invalid_argument("a text ends in a lone backslash");
    }
    const char e = body[++i];
    switch (e) {
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x': {
        const int hi = i + 1 < body.size() ? sim::text::hex_digit(body[i + 1]) : -1;
        const int lo = i + 2 < body.size() ? sim::text::hex_digit(body[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          throw std::invalid_argument("bad escape " + quote_word(body.substr(i - 1, 4)) +
                                      ": \\x takes two hex digits, e.g. \\x0d");
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        throw std::invalid_argument("unknown escape " + quote_word(body.substr(i - 1, 2)) +
                                    " (escapes: \\r \\n \\t \\\\ \\\" \\xHH)");
    }
  }
  return out;
}

Script parse_script(std::string_view source, const std::string& file) {
  Script script;
  script.file = file;
  int line_no = 0;
  std::size_t pos = 0;
  while (pos < source.size()) {
    std::size_t end = source.find('\n', pos);
    if (end == std::string_view::npos) {
      end = source.size();
    }
    std::string_view line = source.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    const std::vector<Token> tokens = tokenize(line, file, line_no);
    if (tokens.empty()) {
      continue;
    }
    Command cmd = LineParser(tokens, file, line_no).parse();
    const Token& last = tokens.back();
    const std::size_t last_end =
        static_cast<std::size_t>(last.column - 1) + last.raw.size() + (last.quoted ? 2 : 0);
    cmd.text =
        std::string(line.substr(static_cast<std::size_t>(tokens.front().column - 1),
                                last_end - static_cast<std::size_t>(tokens.front().column - 1)));
    script.commands.push_back(std::move(cmd));
  }
  return script;
}

Script load_script(const std::string& path) {
  auto input = sim::file::read_input_file<std::string>(path, kMaxScriptBytes);
  switch (input.status) {
    case sim::file::InputStatus::kRead:
      break;
    case sim::file::InputStatus::kCannotOpen:
    case sim::file::InputStatus::kCannotRead:
      throw ScriptError(path, 0, 0,
                        std::string("cannot read the script: ") + std::strerror(input.error));
    case sim::file::InputStatus::kDirectory:
      throw ScriptError(path, 0, 0, "is a directory, not a script file");
    case sim::file::InputStatus::kNotRegular:
      throw ScriptError(path, 0, 0,
                        "is not a regular file (a device, pipe or socket), not a script");
    case sim::file::InputStatus::kTooLarge:
      throw ScriptError(path, 0, 0,
                        "is " + std::to_string(input.size) + " bytes, larger than any script (" +
                            std::to_string(kMaxScriptBytes) + " bytes at most)");
  }
  return parse_script(input.bytes, path);
}

std::string quote_word(std::string_view word, std::size_t max) {
  std::string out = "'" + printable(word, max) + "'";
  if (word.size() > max) {
    out += " (" + std::to_string(word.size()) + " bytes)";
  }
  return out;
}

std::string printable(std::string_view text, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < max; ++i) {
    sim::text::append_escaped(out, static_cast<unsigned char>(text[i]));
  }
  if (text.size() > max) {
    out += "...";
  }
  return out;
}

std::string format_time(sim::Cycles t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6f s", sim::seconds_from_cycles(t));
  return buf;
}

std::string pad_row(std::string_view text) {
  std::string s(text);
  if (s.size() < static_cast<std::size_t>(kColumns)) {
    s.append(static_cast<std::size_t>(kColumns) - s.size(), ' ');
  }
  return s;
}

}  // namespace scenario
