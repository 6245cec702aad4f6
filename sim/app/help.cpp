#include "help.hpp"

#include <algorithm>
#include <sstream>
#include <string>

#include "options.hpp"
#include "scenario/exit_codes.hpp"
#include "scenario/screen_text.hpp"
#include "scenario/script.hpp"

namespace app {

namespace {

constexpr std::size_t kHelpWidth = 81;

// "exit codes: 0 passed, 1 ..., 4 internal error."
std::string exit_codes_text() {
  std::string text = "exit codes:";
  for (const scenario::ExitCode& e : scenario::kExitCodes) {
    text += " " + std::to_string(e.code) + " " + e.meaning +
            (e.code == scenario::kExitCodes.back().code ? "." : ",");
  }
  return text;
}

// `text` broken into lines of at most `width` characters at spaces, each ended by a newline.
std::string wrapped(const std::string& text, std::size_t width) {
  std::string out;
  std::string line;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line + "\n";
}

}  // namespace

void print_help(std::ostream& out) {
  out << "usage: trivane-sim [options]\n"
         "Runs the trivane firmware image on the virtual board.\n\noptions:\n";
  // Every description starts in one column, after the longest option with its value; a long one
  // goes on in that column.
  const auto left_of = [](const OptionEntry& o) {
    return std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
  };
  std::size_t column = 0;
  for (const OptionEntry& o : option_table()) {
    column = std::max(column, left_of(o).size() + 2);
  }
  for (const OptionEntry& o : option_table()) {
    std::string left = left_of(o);
    left.resize(column, ' ');
    const std::string help = wrapped(o.help, kHelpWidth - column);
    for (std::size_t start = 0; start < help.size();) {
      const std::size_t end = help.find('\n', start);
      out << (start == 0 ? left : std::string(column, ' ')) << help.substr(start, end - start)
          << "\n";
      start = end + 1;
    }
  }
  out << "\nFrom a terminal, without --script or --headless, the board runs live in the terminal\n"
         "view: the display, the knobs (keys z/x, c/v, b/n; Shift turns 10 detents), a serial\n"
         "input line (Tab) and the status; q or Ctrl-C quits. --speed, --serial and --gdb make\n"
         "any run without a script live: paced against the wall clock, until --for has passed\n"
         "or the run is stopped; while a debugger holds the target, virtual time stands still.\n";
  out << "\nWithout --script the board runs headless for --for (5s) and prints the screen, with\n"
         "its virtual time, each time it changes. Printed screens show every display position\n"
         "in one column: user glyphs (codes 0-15) as '"
      << scenario::kGlyphPlaceholder << "', other codes outside printable ASCII as '"
      << scenario::kOtherPlaceholder
      << "';\n"
         "failure reports give row texts exactly, with \\xHH escapes.\n"
         "\nscript commands (one a line, # starts a comment; durations like 3s, 2.5ms, 85us;\n"
         "texts in double quotes with \\r \\n \\t \\\\ \\\" \\xHH; --list shows them alone):\n";
  for (const scenario::CommandHelp& c : scenario::command_help()) {
    out << "  " << c.syntax << "\n      " << c.what << "\n";
  }
  out << "\n" << wrapped(exit_codes_text(), kHelpWidth);
  out << "\nfirmware image by default: " << default_firmware() << "\n";
}

void print_command_list(std::ostream& out) {
  for (const scenario::CommandHelp& c : scenario::command_help()) {
    out << c.syntax << "  -- " << c.what << "\n";
  }
}

}  // namespace app
