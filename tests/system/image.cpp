#include "image.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "scenario/board_script_target.hpp"
#include "scenario/screen_text.hpp"
#include "scenario/script.hpp"

#ifndef TRIVANE_FIRMWARE_ELF
#error "TRIVANE_FIRMWARE_ELF names the image under test"
#endif

namespace trivane::system {

std::string encoder_row(int enc, unsigned count) {
  char row[64];
  std::snprintf(row, sizeof row, "enc:%i v:%5u c:%-4i", enc, count,
                static_cast<int>(count) - 32768);
  return row;
}

Screen started_screen() {
  return {kTitle, encoder_row(0, 32768), encoder_row(1, 32768), encoder_row(2, 32768)};
}

namespace {

struct Snapshots {
  std::string error;
  std::unique_ptr<sim::Board> power_on;
  std::unique_ptr<sim::Board> started;
  BootRecord record;
};

std::string describe_stop(const sim::Board& board, sim::Board::Stop stop) {
  std::string s = "the boot stopped at " + scenario::format_time(board.now());
  if (const auto f = board.fault()) {
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08x", f->pc);
    s += ": fault at pc " + std::string(pc) + ": " + f->what;
  }
  for (const sim::Report& r : board.diagnostics().reports()) {
    if (r.kind == sim::Report::Kind::kMisuse) {
      s += "\n  " + sim::Diagnostics::format(r);
    }
  }
  return s + " (stop " + std::to_string(static_cast<int>(stop)) + ")";
}

void load(Snapshots& s) {
  const std::string& elf = Image::path();
  if (!std::filesystem::exists(elf)) {
    s.error = "the firmware image " + elf + " does not exist (make firmware builds it)";
    return;
  }
  try {
    s.power_on = std::make_unique<sim::Board>(elf);
  } catch (const sim::LoadError& e) {
    s.error = "cannot load the firmware image " + elf + ": " + e.what();
  }
}

// Runs from power-on through the start-up screen to the drawn encoder rows, polling the display
// finely enough to see every state a character write leaves.
void boot(Snapshots& s) {
  sim::Board board = *s.power_on;
  board.diagnostics().set_echo(false);
  BootRecord& rec = s.record;
  const Screen start_up = {kTitle, "030615              ", kBlank, kBlank};
  const Screen started = started_screen();
  rec.screens.push_back(board.screen());
  const sim::Cycles limit = 4 * sim::kCpuHz;
  std::uint64_t version = board.display_version();
  while (board.now() < limit) {
    // Fine steps around the changes, a plain run through the long pause.
    const bool pausing =
        rec.shown_at != 0 && rec.cleared_at == 0 && board.now() < rec.shown_at + 2990 * kMs;
    const sim::Board::Stop stop = board.run_for(pausing ? 10 * kMs : 2 * kUs);
    if (stop != sim::Board::Stop::kTime || board.diagnostics().has_misuse()) {
      rec.problem = describe_stop(board, stop);
      break;
    }
    if (board.display_version() == version) {
      continue;
    }
    version = board.display_version();
    const Screen now = board.screen();
    if (now != rec.screens.back()) {
      rec.screens.push_back(now);
    }
    if (rec.shown_at == 0 && now == start_up) {
      rec.shown_at = board.now();
    } else if (rec.shown_at != 0 && rec.cleared_at == 0 && now != start_up) {
      rec.cleared_at = board.now();
    } else if (rec.cleared_at != 0 && now == started) {
      rec.drawn_at = board.now();
      break;
    }
  }
  if (rec.problem.empty() && rec.drawn_at == 0) {
    std::string seen;
    for (const Screen& sc : rec.screens) {
      seen += scenario::framed_screen(sc, 0);
    }
    rec.problem = "the encoder rows did not appear within 4 s; screens seen:\n" + seen;
  }
  s.started = std::make_unique<sim::Board>(board);
}

Snapshots& snapshots() {
  static Snapshots s = [] {
    Snapshots made;
    load(made);
    return made;
  }();
  if (!s.error.empty()) {
    throw std::runtime_error(s.error);
  }
  return s;
}

Snapshots& booted() {
  Snapshots& s = snapshots();
  if (!s.started) {
    boot(s);
  }
  return s;
}

}  // namespace

const std::string& Image::path() {
  static const std::string p = TRIVANE_FIRMWARE_ELF;
  return p;
}
const sim::Board& Image::power_on() { return *snapshots().power_on; }
const sim::Board& Image::started() {
  Snapshots& s = booted();
  if (!s.record.problem.empty()) {
    throw std::runtime_error("no running snapshot: " + s.record.problem);
  }
  return *s.started;
}
const BootRecord& Image::boot_record() { return booted().record; }

scenario::Outcome run_script(sim::Board& board, const std::string& source, std::string* printed) {
  board.diagnostics().set_echo(false);
  scenario::BoardScriptTarget target(board);
  std::ostringstream out;
  scenario::Runner runner(target, out);
  scenario::Outcome o = runner.run(scenario::parse_script(source, "case"));
  if (printed != nullptr) {
    *printed = out.str();
  }
  return o;
}

::testing::AssertionResult passed(const scenario::Outcome& outcome) {
  if (outcome.status == scenario::Outcome::Status::kPassed) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\n" << outcome.message;
}

::testing::AssertionResult no_misuse(const sim::Board& board) {
  if (!board.diagnostics().has_misuse()) {
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult r = ::testing::AssertionFailure();
  for (const sim::Report& rep : board.diagnostics().reports()) {
    if (rep.kind == sim::Report::Kind::kMisuse) {
      r << "\n" << sim::Diagnostics::format(rep);
    }
  }
  return r;
}

std::uint32_t encoders_address(const sim::Board& board) {
  const std::optional<sim::Board::Symbol> a = board.lookup_symbol("encoders");
  if (!a) {
    throw std::runtime_error("the image " + Image::path() + " has no symbol 'encoders'");
  }
  return a->address;
}

void set_count(sim::Board& board, int enc, std::uint16_t count) {
  board.write_memory(
      encoders_address(board) + kEncoderSize * static_cast<std::uint32_t>(enc) + kCounterOffset,
      count, 2);
}

std::uint16_t count_of(const sim::Board& board, int enc) {
  return static_cast<std::uint16_t>(board.read_memory(
      encoders_address(board) + kEncoderSize * static_cast<std::uint32_t>(enc) + kCounterOffset,
      2));
}

}  // namespace trivane::system
