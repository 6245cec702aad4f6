#include "vcd/writer.hpp"

#include <cctype>

#include "version/version.hpp"

namespace sim::vcd {
namespace {

std::string identifier(const std::string& name) {
  std::string out;
  for (char c : name) {
    out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return out.empty() ? "_" : out;
}

}  // namespace

Writer::Writer(std::FILE* out, std::vector<std::string> names, const std::string& scope)
    : out_(out), names_(std::move(names)), scope_(identifier(scope)) {
  for (std::string& name : names_) {
    name = identifier(name);
  }
}

std::string Writer::code(std::size_t signal) const {
  // Identifier codes from the printable range '!' to '~', more characters past 94 signals.
  constexpr std::size_t kFirst = '!';
  constexpr std::size_t kRange = '~' - '!' + 1;
  std::string out;
  do {
    out.push_back(static_cast<char>(kFirst + signal % kRange));
    signal /= kRange;
  } while (signal > 0);
  return out;
}

void Writer::begin(const std::vector<bool>& levels, Cycles at) {
  levels_ = levels;
  levels_.resize(names_.size(), false);
  std::fprintf(out_,
               "$version trivane-sim %s $end\n"
               "$comment virtual time of the 24 MHz system clock $end\n"
               "$timescale 1ns $end\n"
               "$scope module %s $end\n",
               sim::version(), scope_.c_str());
  for (std::size_t i = 0; i < names_.size(); ++i) {
    std::fprintf(out_, "$var wire 1 %s %s $end\n", code(i).c_str(), names_[i].c_str());
  }
  std::fprintf(out_, "$upscope $end\n$enddefinitions $end\n");
  last_ns_ = ns_from_cycles(at);
  std::fprintf(out_, "#%llu\n$dumpvars\n", static_cast<unsigned long long>(last_ns_));
  stamped_ = true;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    std::fprintf(out_, "%c%s\n", levels_[i] ? '1' : '0', code(i).c_str());
  }
  std::fprintf(out_, "$end\n");
}

void Writer::stamp(Cycles at) {
  std::uint64_t ns = ns_from_cycles(at);
  if (ns < last_ns_) {
    ns = last_ns_;
  }
  if (ns != last_ns_ || !stamped_) {
    std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(ns));
    last_ns_ = ns;
    stamped_ = true;
  }
}

void Writer::change(std::size_t signal, bool level, Cycles at) {
  if (signal >= levels_.size() || levels_[signal] == level) {
    return;
  }
  levels_[signal] = level;
  stamp(at);
  std::fprintf(out_, "%c%s\n", level ? '1' : '0', code(signal).c_str());
  ++changes_;
}

bool Writer::finish(Cycles at) {
  // A closing timestamp, so viewers show the last levels up to the end of the run.
  std::uint64_t ns = ns_from_cycles(at);
  if (ns > last_ns_) {
    std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(ns));
    last_ns_ = ns;
  }
  return std::fflush(out_) == 0 && !std::ferror(out_);
}

}  // namespace sim::vcd
