#include "web/protocol.hpp"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "picture/font.hpp"
#include "picture/picture.hpp"

namespace sim::web {
namespace {

using nlohmann::json;

// Dumps with invalid UTF-8 replaced, so no text from the board can make encoding fail.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string quoted(const std::string& text) { return dump(json(text)); }

// A field of an object, checked: std::nullopt with `error` set when it is missing or wrong.
const json* field(const json& object, const char* name, std::string& error) {
  const auto it = object.find(name);
  if (it == object.end()) {
    error = std::string("'") + name + "' is missing";
    return nullptr;
  }
  return &*it;
}

std::optional<long long> integer(const json& object, const char* name, long long min, long long max,
                                 std::string& error) {
  const json* v = field(object, name, error);
  if (v == nullptr) {
    return std::nullopt;
  }
  if (!v->is_number_integer()) {
    error = std::string("'") + name + "' must be a whole number (got " + dump(*v) + ")";
    return std::nullopt;
  }
  const long long n = v->is_number_unsigned() && v->get<unsigned long long>() > 1ull << 62
                          ? max + 1
                          : v->get<long long>();
  if (n < min || n > max) {
    error = std::string("'") + name + "' must be " + std::to_string(min) + " to " +
            std::to_string(max) + " (got " + dump(*v) + ")";
    return std::nullopt;
  }
  return n;
}

std::optional<bool> boolean(const json& object, const char* name, std::string& error) {
  const json* v = field(object, name, error);
  if (v == nullptr) {
    return std::nullopt;
  }
  if (!v->is_boolean()) {
    error = std::string("'") + name + "' must be true or false (got " + dump(*v) + ")";
    return std::nullopt;
  }
  return v->get<bool>();
}

std::string character_name(unsigned char c) {
  char text[16];
  if (c == '\t') {
    return "Tab";
  }
  if (c < 0x20) {
    std::snprintf(text, sizeof text, "Ctrl-%c", '@' + c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02X", c);
  }
  return text;
}

// The lines of a send: printable ASCII, split at LF (a CR before it dropped).
std::optional<std::vector<std::string>> lines_of(const std::string& text, std::string& error) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') {
        ++i;
      }
      lines.push_back(line);
      line.clear();
      continue;
    }
    if (c < 0x20 || c > 0x7E) {
      error = "'text' holds " + character_name(c) + " at " + std::to_string(i) +
              ": only printable ASCII can be sent; nothing was sent";
      return std::nullopt;
    }
    line += static_cast<char>(c);
    if (line.size() > kMaxLine) {
      error = "a line of 'text' is longer than " + std::to_string(kMaxLine) +
              " characters; nothing was sent";
      return std::nullopt;
    }
  }
  if (!line.empty() || lines.empty()) {
    lines.push_back(line);
  }
  return lines;
}

json array_of(const std::string& codes) {
  json a = json::array();
  for (const char c : codes) {
    a.push_back(static_cast<unsigned char>(c));
  }
  return a;
}

}  // namespace

std::variant<Command, ParseError> parse_command(std::string_view message) {
  json j;
  try {
    j = json::parse(message);
  } catch (const json::parse_error& e) {
    return ParseError{std::string("not JSON: ") + e.what()};
  }
  if (!j.is_object()) {
    return ParseError{"a command must be a JSON object with a 'type'"};
  }
  std::string error;
  const json* type = field(j, "type", error);
  if (type == nullptr) {
    return ParseError{error};
  }
  if (!type->is_string()) {
    return ParseError{"'type' must be a string (got " + dump(*type) + ")"};
  }
  const std::string name = type->get<std::string>();
  Command c;
  const auto fail = [&]() { return ParseError{name + ": " + error}; };
  const auto knob = [&]() {
    const auto k = integer(j, "knob", 0, 2, error);
    c.knob = static_cast<int>(k.value_or(0));
    return k.has_value();
  };
  if (name == "turn") {
    c.kind = Command::Kind::kTurn;
    if (!knob()) {
      return fail();
    }
    const auto d = integer(j, "detents", -kMaxDetents, kMaxDetents, error);
    if (!d) {
      return fail();
    }
    c.detents = static_cast<int>(*d);
  } else if (name == "bounce") {
    c.kind = Command::Kind::kBounce;
    const auto on = knob() ? boolean(j, "on", error) : std::nullopt;
    if (!on) {
      return fail();
    }
    c.on = *on;
  } else if (name == "stuck") {
    c.kind = Command::Kind::kStuck;
    if (!knob()) {
      return fail();
    }
    const json* contact = field(j, "contact", error);
    if (contact == nullptr) {
      return fail();
    }
    if (*contact != "A" && *contact != "B") {
      return ParseError{name + ": 'contact' must be \"A\" or \"B\" (got " + dump(*contact) + ")"};
    }
    c.contact = *contact == "A" ? 0 : 1;
    const json* state = field(j, "state", error);
    if (state == nullptr) {
      return fail();
    }
    if (*state == "closed") {
      c.stuck_low = true;
    } else if (*state == "open") {
      c.stuck_low = false;
    } else if (*state != "free") {
      return ParseError{name + ": 'state' must be \"closed\", \"open\" or \"free\" (got " +
                        dump(*state) + ")"};
    }
  } else if (name == "send") {
    c.kind = Command::Kind::kSend;
    const json* text = field(j, "text", error);
    if (text == nullptr) {
      return fail();
    }
    if (!text->is_string()) {
      return ParseError{name + ": 'text' must be a string (got " + dump(*text) + ")"};
    }
    auto lines = lines_of(text->get<std::string>(), error);
    if (!lines) {
      return fail();
    }
    c.lines = std::move(*lines);
  } else if (name == "pause") {
    c.kind = Command::Kind::kPause;
  } else if (name == "resume") {
    c.kind = Command::Kind::kResume;
  } else if (name == "reset") {
    c.kind = Command::Kind::kReset;
  } else if (name == "speed") {
    c.kind = Command::Kind::kSpeed;
    const json* v = field(j, "value", error);
    if (v == nullptr) {
      return fail();
    }
    if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0 ||
        v->get<double>() > 1e6) {
      return ParseError{name +
                        ": 'value' must be a number from 0 (as fast as it goes) to 1e6 (got " +
                        dump(*v) + ")"};
    }
    c.speed = v->get<double>();
  } else if (name == "travel") {
    c.kind = Command::Kind::kTravel;
    const auto by = j.find("by");
    const auto to = j.find("to");
    if ((by == j.end()) == (to == j.end())) {
      return ParseError{name + ": give 'by' (seconds) or 'to' (\"start\", \"end\" or seconds), " +
                        "one of them"};
    }
    const auto seconds = [](const json& v, double min, double max) {
      return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= min &&
             v.get<double>() <= max;
    };
    if (by != j.end()) {
      if (!seconds(*by, -kMaxTravelSeconds, kMaxTravelSeconds) || by->get<double>() == 0) {
        return ParseError{name + ": 'by' must be seconds from -3600 to 3600, not 0 (got " +
                          dump(*by) + ")"};
      }
      c.goal = Command::Goal::kBy;
      c.seconds = by->get<double>();
    } else if (*to == "start" || *to == "end") {
      c.goal = *to == "start" ? Command::Goal::kStart : Command::Goal::kEnd;
    } else if (seconds(*to, 0, 1e9)) {
      c.goal = Command::Goal::kAt;
      c.seconds = to->get<double>();
    } else {
      return ParseError{name + ": 'to' must be \"start\", \"end\" or seconds from 0 (got " +
                        dump(*to) + ")"};
    }
  } else if (name == "analyzer") {
    c.kind = Command::Kind::kAnalyzer;
    const auto on = boolean(j, "on", error);
    if (!on) {
      return fail();
    }
    c.on = *on;
    if (j.contains("window")) {
      const auto w = integer(j, "window", 0, 1ll << 40, error);
      if (!w) {
        return fail();
      }
      c.window = static_cast<Cycles>(*w);
    }
  } else if (name == "frame") {
    c.kind = Command::Kind::kFrame;
    const auto seq = integer(j, "seq", 0, 1ll << 53, error);
    if (!seq) {
      return fail();
    }
    c.seq = static_cast<std::uint64_t>(*seq);
  } else {
    return ParseError{"unknown command type " + quoted(name)};
  }
  return c;
}

std::string hello_message(const Hello& hello) {
  namespace look = picture::look;
  json font = json::array();
  for (int code = 0; code < 256; ++code) {
    const picture::GlyphRows& g = picture::rom_glyph(static_cast<std::uint8_t>(code));
    font.push_back(json(std::vector<int>(g.begin(), g.end())));
  }
  const auto colour = [](const std::array<std::uint8_t, 3>& c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c[0], c[1], c[2]);
    return std::string(text);
  };
  json j = {
      {"type", "hello"},
      {"protocol", kProtocolVersion},
      {"pins", hello.pins},
      {"stepsPerDetent", hello.steps_per_detent},
      {"firmware", hello.firmware},
      {"recording", hello.recording},
      {"cpuHz", kCpuHz},
      {"limits",
       {{"message", kMaxMessage},
        {"detents", kMaxDetents},
        {"line", kMaxLine},
        {"firmwareLine", 40},
        {"lineGap", static_cast<double>(kLineGap) / kCpuHz}}},
      {"look",
       {{"bezel", colour(look::kBezel)},
        {"glass", colour(look::kGlass)},
        {"dotOff", colour(look::kDotOff)},
        {"dotOn", colour(look::kDotOn)},
        {"dot", look::kDot},
        {"dotGap", look::kDotGap},
        {"cellGapX", look::kCellGapX},
        {"cellGapY", look::kCellGapY},
        {"margin", look::kMargin},
        {"bezelWidth", look::kBezelWidth},
        {"rows", picture::kRows},
        {"columns", picture::kColumns}}},
      {"font", font},
  };
  return dump(j);
}

std::string status_json(const Status& s) {
  json knobs = json::array();
  for (const KnobStatus& k : s.knobs) {
    json stuck = json::array();
    for (const std::optional<bool>& c : k.stuck) {
      stuck.push_back(!c ? "free" : *c ? "closed" : "open");
    }
    knobs.push_back({{"detents", k.detents},
                     {"phase", k.phase},
                     {"pending", k.pending},
                     {"bounce", k.bounce},
                     {"stuck", stuck}});
  }
  json j = {
      {"cycles", s.now},
      {"t", seconds_from_cycles(s.now)},
      {"state", s.state},
      {"speedAsked", s.speed_asked},
      {"speed", s.speed ? json(*s.speed) : json(nullptr)},
      {"load", s.load ? json(*s.load) : json(nullptr)},
      {"overflows", {{"count", s.overflows}, {"characters", s.overflow_characters}}},
      {"misuses", s.misuses},
      {"lastMisuse", s.last_misuse},
      {"knobs", knobs},
      {"serialIdleIn",
       s.serial_idle_at > s.now ? seconds_from_cycles(s.serial_idle_at - s.now) : 0.0},
      {"linesWaiting", s.lines_waiting},
      {"run", s.run},
      {"history",
       {{"kept", s.history.kept},
        {"refused", s.history.refused},
        {"start", seconds_from_cycles(s.history.start)},
        {"end", seconds_from_cycles(s.history.end)},
        {"startCycles", s.history.start},
        {"endCycles", s.history.end},
        {"inputsAhead", s.history.inputs_ahead},
        {"memory", s.history.memory},
        {"bound", s.history.bound}}},
      {"fault", nullptr},
  };
  if (s.fault) {
    json f = {{"pc", s.fault->pc}, {"where", s.fault->where}, {"what", s.fault->what}};
    if (s.fault->registers) {
      f["registers"] = *s.fault->registers;
    }
    j["fault"] = f;
  }
  return dump(j);
}

std::vector<std::uint64_t> compact_changes(const std::vector<PinChange>& changes, Cycles from) {
  std::vector<std::uint64_t> out;
  out.reserve(changes.size() * 2);
  Cycles before = from;
  for (const PinChange& c : changes) {
    out.push_back(c.at - before);
    out.push_back(static_cast<std::uint64_t>(c.pin) * 2 + (c.level ? 1 : 0));
    before = c.at;
  }
  return out;
}

std::string frame_message(const std::string& status, const FrameExtras& x) {
  // Assembled as text around the shared status, which is encoded once for all pages.
  json j = {{"type", "frame"},
            {"seq", x.seq},
            {"framesSent", x.frames_sent},
            {"framesDropped", x.frames_dropped}};
  if (x.display != nullptr) {
    json rows = json::array();
    for (const std::string& r : x.display->rows) {
      rows.push_back(array_of(r));
    }
    json glyphs = json::array();
    for (const auto& g : x.display->glyphs) {
      glyphs.push_back(std::vector<int>(g.begin(), g.end()));
    }
    j["display"] = {
        {"version", x.display->version}, {"on", x.display->on}, {"rows", rows}, {"glyphs", glyphs}};
  }
  if (x.changes != nullptr) {
    std::uint32_t start = x.levels;
    for (const PinChange& c : x.changes->items) {
      start ^= 1u << c.pin;  // each change toggles its pin: undo them all
    }
    const Cycles from = x.changes->items.empty() ? 0 : x.changes->items.front().at;
    j["pins"] = {{"from", from},
                 {"levels", start},
                 {"changes", compact_changes(x.changes->items, from)},
                 {"lost", x.changes->lost},
                 {"skipped", x.skipped}};
  }
  if (x.rewound) {
    j["rewound"] = true;
  }
  if (x.annotations != nullptr) {
    json list = json::array();
    for (const Annotation& a : x.annotations->items) {
      list.push_back({a.begin, a.end, lane_name(a.lane), a.text});
    }
    j["annotations"] = list;
    j["annotationsLost"] = x.annotations->lost;
  }
  std::string text = dump(j);
  text.pop_back();  // the closing brace
  return text + ",\"status\":" + status + "}";
}

std::string log_message(Cycles at, std::uint64_t run, const std::string& kind,
                        const std::string& text) {
  return dump(json{{"type", "log"},
                   {"t", seconds_from_cycles(at)},
                   {"cycles", at},
                   {"run", run},
                   {"kind", kind},
                   {"text", text}});
}

std::string future_message(Cycles at, std::uint64_t run) {
  return dump(
      json{{"type", "future"}, {"t", seconds_from_cycles(at)}, {"cycles", at}, {"run", run}});
}

std::string error_message(const std::string& text) {
  return dump(json{{"type", "error"}, {"error", text}});
}

}  // namespace sim::web
