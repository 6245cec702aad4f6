#include "vcd/reader.hpp"

#include <cctype>
#include <charconv>
#include <sstream>

namespace sim::vcd {
namespace {

[[noreturn]] void fail(int line, const std::string& message) {
  throw std::runtime_error(std::to_string(line) + ": " + message);
}

}  // namespace

const std::vector<Trace::Change>& Trace::at(const std::string& name) const {
  const auto it = signals.find(name);
  if (it == signals.end()) {
    throw std::runtime_error("no signal '" + name + "' in the trace");
  }
  return it->second;
}

Trace parse(std::string_view text) {
  Trace trace;
  std::map<std::string, std::string> names;  // identifier code -> name
  std::istringstream in{std::string(text)};
  std::string word;
  int line = 1;
  std::uint64_t now = 0;
  bool have_time = false;
  bool definitions = true;
  // Reads words, counting lines.
  auto next = [&](std::string& out) {
    out.clear();
    int c;
    while ((c = in.get()) != EOF && std::isspace(c)) {
      line += c == '\n';
    }
    if (c == EOF) {
      return false;
    }
    out.push_back(static_cast<char>(c));
    while ((c = in.peek()) != EOF && !std::isspace(c)) {
      out.push_back(static_cast<char>(in.get()));
    }
    return true;
  };
  auto skip_to_end = [&](std::vector<std::string>* words) {
    std::string w;
    while (next(w)) {
      if (w == "$end") {
        return;
      }
      if (words) {
        words->push_back(w);
      }
    }
    fail(line, "missing $end");
  };
  while (next(word)) {
    if (definitions) {
      if (word == "$var") {
        std::vector<std::string> words;
        skip_to_end(&words);
        if (words.size() < 4) {
          fail(line, "$var needs type, width, code and name");
        }
        if (words[1] != "1") {
          fail(line, "signal '" + words[3] + "' is not one bit wide");
        }
        names[words[2]] = words[3];
        trace.signals[words[3]];
      } else if (word == "$timescale") {
        std::vector<std::string> words;
        skip_to_end(&words);
        for (const std::string& w : words) {
          trace.timescale += w;
        }
      } else if (word == "$enddefinitions") {
        skip_to_end(nullptr);
        definitions = false;
      } else if (word[0] == '$') {
        skip_to_end(nullptr);
      } else {
        fail(line, "unexpected '" + word + "' among the definitions");
      }
      continue;
    }
    if (word == "$dumpvars" || word == "$end" || word == "$dumpall" || word == "$dumpon" ||
        word == "$dumpoff") {
      continue;
    }
    if (word == "$comment") {
      skip_to_end(nullptr);
      continue;
    }
    if (word[0] == '#') {
      std::uint64_t t = 0;
      const auto [end, ec] = std::from_chars(word.data() + 1, word.data() + word.size(), t);
      if (ec != std::errc() || end != word.data() + word.size() || (have_time && t < now)) {
        fail(line, "bad timestamp '" + word + "'");
      }
      now = t;
      have_time = true;
      continue;
    }
    if ((word[0] == '0' || word[0] == '1') && word.size() > 1) {
      const auto it = names.find(word.substr(1));
      if (it == names.end()) {
        fail(line, "change of an undeclared signal '" + word.substr(1) + "'");
      }
      if (!have_time) {
        fail(line, "value change before the first timestamp");
      }
      trace.signals[it->second].push_back(Trace::Change{now, word[0] == '1'});
      continue;
    }
    fail(line, "cannot read '" + word + "'");
  }
  if (definitions) {
    fail(line, "no $enddefinitions");
  }
  return trace;
}

}  // namespace sim::vcd
