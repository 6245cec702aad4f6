#include "tui/terminal.hpp"

#include <curses.h>
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim::tui {
namespace {

constexpr int kCtrlC = 3;
constexpr int kCtrlL = 12;
constexpr int kEscape = 27;
constexpr int kDelete = 127;
constexpr int kEscapeDelayMs = 25;

enum Pair : short { kPairTitle = 1, kPairLcd, kPairDim, kPairKey, kPairAlert, kPairInput };

attr_t attributes(Style style) {
  const bool color = has_colors();
  switch (style) {
    case Style::kNormal:
      return A_NORMAL;
    case Style::kTitle:
      return A_BOLD | (color ? COLOR_PAIR(kPairTitle) : 0);
    case Style::kLcd:
      return color ? COLOR_PAIR(kPairLcd) | A_BOLD : A_REVERSE;
    case Style::kLcdOff:
      return color ? COLOR_PAIR(kPairLcd) : A_REVERSE;
    case Style::kDim:
      return color ? COLOR_PAIR(kPairDim) : A_DIM;
    case Style::kKey:
      return color ? COLOR_PAIR(kPairKey) : A_BOLD;
    case Style::kAlert:
      return A_BOLD | (color ? COLOR_PAIR(kPairAlert) : A_REVERSE);
    case Style::kInput:
      return A_UNDERLINE | (color ? COLOR_PAIR(kPairInput) : 0);
  }
  return A_NORMAL;
}

}  // namespace

Terminal::Terminal() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    throw std::runtime_error("the terminal view needs a terminal on standard input and output");
  }
  std::setlocale(LC_ALL, "");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  set_escdelay(kEscapeDelayMs);
  if (newterm(nullptr, stdout, stdin) == nullptr) {
    // One getenv: a second call is not bound to answer the same, possibly null, pointer.
    const char* term = std::getenv("TERM");
    throw std::runtime_error("ncurses cannot drive this terminal (TERM is '" +
                             std::string(term != nullptr ? term : "") + "')");
  }
  raw();  // Ctrl-C arrives as a key, so quitting always restores the terminal
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  curs_set(0);
  if (has_colors()) {
    start_color();
    use_default_colors();
    init_pair(kPairTitle, COLOR_CYAN, -1);
    init_pair(kPairLcd, COLOR_BLACK, COLOR_GREEN);
    init_pair(kPairDim, COLOR_BLUE, -1);
    init_pair(kPairKey, COLOR_YELLOW, -1);
    init_pair(kPairAlert, COLOR_RED, -1);
    init_pair(kPairInput, COLOR_WHITE, -1);
  }
}

Terminal::~Terminal() {
  if (abandoned_) {
    return;
  }
  curs_set(1);
  endwin();
}

int Terminal::width() const { return COLS; }
int Terminal::height() const { return LINES; }

void Terminal::invalidate() {
  shown_.reset();
  clearok(curscr, TRUE);
}

void Terminal::draw(const Grid& grid, std::optional<std::pair<int, int>> cursor) {
  const bool full = !shown_ || shown_->width() != grid.width() || shown_->height() != grid.height();
  if (full) {
    erase();
  }
  for (int y = 0; y < grid.height() && y < LINES; ++y) {
    bool same = !full;
    for (int x = 0; same && x < grid.width(); ++x) {
      same = grid.at(x, y) == shown_->at(x, y);
    }
    if (same) {
      continue;
    }
    for (int x = 0; x < grid.width() && x < COLS; ++x) {
      const Cell& cell = grid.at(x, y);
      // The last cell of the last row would scroll some terminals; leave it blank.
      if (y == LINES - 1 && x == COLS - 1) {
        break;
      }
      attrset(attributes(cell.style));
      mvaddstr(y, x, cell.text.c_str());
    }
  }
  attrset(A_NORMAL);
  if (cursor) {
    move(cursor->second, cursor->first);
    curs_set(1);
  } else {
    curs_set(0);
  }
  refresh();
  shown_ = grid;
}

std::vector<Key> Terminal::keys() {
  std::vector<Key> out;
  wint_t ch = 0;
  int kind;
  while ((kind = get_wch(&ch)) != ERR) {
    Key key;
    if (kind == KEY_CODE_YES) {
      switch (ch) {
        case KEY_ENTER:
          key.kind = Key::Kind::kEnter;
          break;
        case KEY_BACKSPACE:
        case KEY_DC:
          key.kind = Key::Kind::kBackspace;
          break;
        case KEY_RESIZE:
          key.kind = Key::Kind::kRedraw;
          invalidate();
          break;
        case KEY_BTAB:
          key.kind = Key::Kind::kTab;
          break;
        default:
          key.kind = Key::Kind::kOther;
          break;
      }
    } else {
      switch (ch) {
        case '\r':
        case '\n':
          key.kind = Key::Kind::kEnter;
          break;
        case '\t':
          key.kind = Key::Kind::kTab;
          break;
        case kDelete:
        case '\b':
          key.kind = Key::Kind::kBackspace;
          break;
        case kEscape:
          key.kind = Key::Kind::kEscape;
          break;
        case kCtrlC:
          key.kind = Key::Kind::kInterrupt;
          break;
        case kCtrlL:
          key.kind = Key::Kind::kRedraw;
          invalidate();
          break;
        default:
          key.kind = Key::Kind::kChar;
          key.ch = static_cast<std::uint32_t>(ch);
          break;
      }
    }
    out.push_back(key);
  }
  return out;
}

}  // namespace sim::tui
