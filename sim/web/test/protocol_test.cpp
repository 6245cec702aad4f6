#include "web/protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "picture/font.hpp"
#include "picture/picture.hpp"

namespace sim::web {
namespace {

using nlohmann::json;

Command parsed(const std::string& text) {
  auto r = parse_command(text);
  if (const ParseError* e = std::get_if<ParseError>(&r)) {
    ADD_FAILURE() << text << ": " << e->message;
    return {};
  }
  return std::get<Command>(r);
}

std::string refusal(const std::string& text) {
  auto r = parse_command(text);
  if (std::holds_alternative<Command>(r)) {
    ADD_FAILURE() << text << " was taken";
    return "";
  }
  return std::get<ParseError>(r).message;
}

TEST(WebProtocol, TakesEveryCommandWithItsFields) {
  Command c = parsed(R"({"type":"turn","knob":1,"detents":-3})");
  EXPECT_EQ(c.kind, Command::Kind::kTurn);
  EXPECT_EQ(c.knob, 1);
  EXPECT_EQ(c.detents, -3);
  c = parsed(R"({"type":"bounce","knob":2,"on":true})");
  EXPECT_EQ(c.kind, Command::Kind::kBounce);
  EXPECT_TRUE(c.on);
  c = parsed(R"({"type":"stuck","knob":0,"contact":"B","state":"closed"})");
  EXPECT_EQ(c.contact, 1);
  EXPECT_EQ(c.stuck_low, std::optional<bool>(true));
  EXPECT_EQ(parsed(R"({"type":"stuck","knob":0,"contact":"A","state":"open"})").stuck_low,
            std::optional<bool>(false));
  EXPECT_EQ(parsed(R"({"type":"stuck","knob":0,"contact":"A","state":"free"})").stuck_low,
            std::nullopt);
  c = parsed(R"({"type":"send","text":"hello\r\nworld\n\nlast"})");
  EXPECT_EQ(c.lines, (std::vector<std::string>{"hello", "world", "", "last"}));
  EXPECT_EQ(parsed(R"({"type":"send","text":""})").lines, std::vector<std::string>{""});
  EXPECT_EQ(parsed(R"({"type":"send","text":"one\n"})").lines, std::vector<std::string>{"one"});
  EXPECT_EQ(parsed(R"({"type":"speed","value":100})").speed, 100);
  EXPECT_EQ(parsed(R"({"type":"speed","value":0})").speed, 0);
  EXPECT_EQ(parsed(R"({"type":"frame","seq":17})").seq, 17u);
  EXPECT_TRUE(parsed(R"({"type":"analyzer","on":true})").on);
  EXPECT_EQ(parsed(R"({"type":"analyzer","on":true})").window, 0u);
  EXPECT_EQ(parsed(R"({"type":"analyzer","on":true,"window":480000})").window, 480'000u);
  EXPECT_EQ(parsed(R"({"type":"pause","extra":1})").kind, Command::Kind::kPause);
  EXPECT_EQ(parsed(R"({"type":"resume"})").kind, Command::Kind::kResume);
  EXPECT_EQ(parsed(R"({"type":"reset"})").kind, Command::Kind::kReset);
}

TEST(WebProtocol, TakesATravelBySecondsOrToTheStartTheEndOrATime) {
  struct Case {
    const char* text;
    Command::Goal goal;
    double seconds;
  };
  const Case cases[] = {
      {R"({"type":"travel","by":-0.1})", Command::Goal::kBy, -0.1},
      {R"({"type":"travel","by":1})", Command::Goal::kBy, 1},
      {R"({"type":"travel","by":-3600})", Command::Goal::kBy, -3600},
      {R"({"type":"travel","to":"start"})", Command::Goal::kStart, 0},
      {R"({"type":"travel","to":"end"})", Command::Goal::kEnd, 0},
      {R"({"type":"travel","to":2.5})", Command::Goal::kAt, 2.5},
      {R"({"type":"travel","to":0})", Command::Goal::kAt, 0},
  };
  for (const Case& c : cases) {
    const Command command = parsed(c.text);
    EXPECT_EQ(command.kind, Command::Kind::kTravel) << c.text;
    EXPECT_EQ(command.goal, c.goal) << c.text;
    EXPECT_EQ(command.seconds, c.seconds) << c.text;
  }
}

TEST(WebProtocol, AnswersWhatIsWrongWithAMalformedCommand) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "not JSON"},
      {"{\"type\":", "not JSON"},
      {"[1,2]", "a command must be a JSON object"},
      {"{}", "'type' is missing"},
      {R"({"type":7})", "'type' must be a string (got 7)"},
      {R"({"type":"explode"})", "unknown command type \"explode\""},
      {R"({"type":"turn","knob":3,"detents":1})", "turn: 'knob' must be 0 to 2 (got 3)"},
      {R"({"type":"turn","knob":-1,"detents":1})", "turn: 'knob' must be 0 to 2 (got -1)"},
      {R"({"type":"turn","knob":"1","detents":1})",
       "turn: 'knob' must be a whole number (got \"1\")"},
      {R"({"type":"turn","knob":1.5,"detents":1})",
       "turn: 'knob' must be a whole number (got 1.5)"},
      {R"({"type":"turn","knob":1})", "turn: 'detents' is missing"},
      {R"({"type":"turn","knob":1,"detents":101})",
       "turn: 'detents' must be -100 to 100 (got 101)"},
      {R"({"type":"turn","knob":1,"detents":18446744073709551615})",
       "turn: 'detents' must be -100 to 100"},
      {R"({"type":"bounce","knob":0,"on":1})", "bounce: 'on' must be true or false (got 1)"},
      {R"({"type":"stuck","knob":0,"contact":"C","state":"open"})",
       "stuck: 'contact' must be \"A\" or \"B\""},
      {R"({"type":"stuck","knob":0,"contact":"A","state":"loose"})", "stuck: 'state' must be"},
      {R"({"type":"send"})", "send: 'text' is missing"},
      {R"({"type":"send","text":5})", "send: 'text' must be a string"},
      {R"({"type":"send","text":"a\u0007b"})",
       "send: 'text' holds Ctrl-G at 1: only printable ASCII"},
      {R"({"type":"send","text":"caf\u00e9"})", "send: 'text' holds byte 0xC3 at 3"},
      {R"({"type":"send","text":"a\tb"})", "send: 'text' holds Tab at 1"},
      {R"({"type":"speed","value":-1})", "speed: 'value' must be a number from 0"},
      {R"({"type":"speed","value":"fast"})", "speed: 'value' must be a number from 0"},
      {R"({"type":"speed","value":1e300})", "speed: 'value' must be a number from 0"},
      {R"({"type":"frame","seq":-2})", "frame: 'seq' must be 0 to"},
      {R"({"type":"analyzer"})", "analyzer: 'on' is missing"},
      {R"({"type":"analyzer","on":true,"window":-5})", "analyzer: 'window' must be 0 to"},
      {R"({"type":"travel"})", "travel: give 'by' (seconds) or 'to'"},
      {R"({"type":"travel","by":1,"to":"end"})", "travel: give 'by' (seconds) or 'to'"},
      {R"({"type":"travel","by":0})",
       "travel: 'by' must be seconds from -3600 to 3600, not 0 (got 0)"},
      {R"({"type":"travel","by":"back"})",
       "travel: 'by' must be seconds from -3600 to 3600, not 0 (got \"back\")"},
      {R"({"type":"travel","by":-3601})",
       "travel: 'by' must be seconds from -3600 to 3600, not 0 (got -3601)"},
      {R"({"type":"travel","by":null})", "travel: 'by' must be seconds"},
      {R"({"type":"travel","to":"middle"})",
       "travel: 'to' must be \"start\", \"end\" or seconds from 0 (got \"middle\")"},
      {R"({"type":"travel","to":-1})",
       "travel: 'to' must be \"start\", \"end\" or seconds from 0 (got -1)"},
      {R"({"type":"travel","to":true})", "travel: 'to' must be"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string got = refusal(text);
    EXPECT_NE(got.find(expected), std::string::npos) << text << " -> " << got;
  }
  EXPECT_NE(refusal(R"({"type":"send","text":")" + std::string(kMaxLine + 1, 'x') + "\"}")
                .find("longer than 80 characters"),
            std::string::npos);
  EXPECT_EQ(parsed(R"({"type":"send","text":")" + std::string(kMaxLine, 'x') + "\"}").lines.size(),
            1u);
}

TEST(WebProtocol, HelloCarriesTheRenderersLookAndTheWholeFont) {
  Hello h;
  h.pins = {"LCD_DB4", "RX"};
  h.steps_per_detent = {4, 2, 2};
  h.firmware = "trivane.elf";
  const json j = json::parse(hello_message(h));
  EXPECT_EQ(j["type"], "hello");
  EXPECT_EQ(j["protocol"], kProtocolVersion);
  EXPECT_EQ(j["stepsPerDetent"], json({4, 2, 2}));
  EXPECT_EQ(j["look"]["glass"], "#9ccb34");
  EXPECT_EQ(j["look"]["dot"], picture::look::kDot);
  ASSERT_EQ(j["font"].size(), 256u);
  for (int code = 0; code < 256; ++code) {
    const picture::GlyphRows& g = picture::rom_glyph(static_cast<std::uint8_t>(code));
    EXPECT_EQ(j["font"][static_cast<std::size_t>(code)], json(std::vector<int>(g.begin(), g.end())))
        << code;
  }
}

TEST(WebProtocol, AFrameCarriesTheStatusTheDisplayAndThePinChangesCompactly) {
  Status s;
  s.now = 24'000'000;
  s.state = "fault";
  s.fault = Fault{0x1234, "0x00001234 (main+0x4)", "HardFault", std::array<std::uint32_t, 17>{}};
  s.knobs[1].stuck[0] = true;
  Display d;
  d.version = 9;
  d.rows = {std::string("\x00\xFF", 2), "b", "c", "d"};
  Taken<PinChange> changes;
  changes.items = {{1000, 4, true}, {1010, 4, false}, {1500, 12, false}};
  changes.lost = 3;
  Taken<Annotation> annotations;
  annotations.items = {{1000, 1010, Annotation::Lane::kDisplay, "'A'"}};
  FrameExtras x;
  x.seq = 5;
  x.display = &d;
  x.changes = &changes;
  x.annotations = &annotations;
  x.levels = 0;  // E low and RX low now
  const json j = json::parse(frame_message(status_json(s), x));
  EXPECT_EQ(j["type"], "frame");
  EXPECT_EQ(j["seq"], 5);
  EXPECT_EQ(j["status"]["t"], 1.0);
  EXPECT_EQ(j["status"]["fault"]["where"], "0x00001234 (main+0x4)");
  EXPECT_EQ(j["status"]["fault"]["registers"].size(), 17u);
  EXPECT_EQ(j["status"]["knobs"][1]["stuck"], json({"closed", "free"}));
  EXPECT_EQ(j["display"]["rows"][0], json({0, 255}));
  EXPECT_EQ(j["pins"]["from"], 1000);
  EXPECT_EQ(j["pins"]["changes"], json({0, 9, 10, 8, 490, 24}));
  // Each change toggles: before them RX was high and E low.
  EXPECT_EQ(j["pins"]["levels"], 1u << 12);
  EXPECT_EQ(j["pins"]["lost"], 3);
  EXPECT_EQ(j["annotations"][0], json({1000, 1010, "display", "'A'"}));

  FrameExtras plain;
  const json p = json::parse(frame_message(status_json(Status{}), plain));
  EXPECT_FALSE(p.contains("rewound"));
  EXPECT_FALSE(p.contains("display"));
  EXPECT_FALSE(p.contains("pins"));
  EXPECT_TRUE(p["status"]["fault"].is_null());
}

TEST(WebProtocol, TheStatusTellsTheHistorysSpanAndWhyThePageCannotGoBack) {
  Status s;
  s.now = 36'000'000;
  s.run = 2;
  s.history = HistoryStatus{true, "", 12'000'000, 48'000'000, 3, 1 << 20, 256 << 20};
  json j = json::parse(status_json(s));
  EXPECT_EQ(j["run"], 2);
  EXPECT_EQ(j["history"], json({{"kept", true},
                                {"refused", ""},
                                {"start", 0.5},
                                {"end", 2.0},
                                {"startCycles", 12'000'000},
                                {"endCycles", 48'000'000},
                                {"inputsAhead", 3},
                                {"memory", 1 << 20},
                                {"bound", 256 << 20}}));
  s.history = HistoryStatus{};
  s.history.refused = "this run keeps no history (--history 0)";
  j = json::parse(status_json(s));
  EXPECT_FALSE(j["history"]["kept"]);
  EXPECT_EQ(j["history"]["refused"], "this run keeps no history (--history 0)");

  FrameExtras x;
  x.rewound = true;
  EXPECT_TRUE(json::parse(frame_message(status_json(s), x))["rewound"]);
  const json future = json::parse(future_message(24'000'000, 2));
  EXPECT_EQ(future, json({{"type", "future"}, {"t", 1.0}, {"cycles", 24'000'000}, {"run", 2}}));
}

TEST(WebProtocol, TextFromTheBoardThatIsNotUtf8StillEncodes) {
  const json j = json::parse(log_message(24, 3, "note", "bad \xFF byte"));
  EXPECT_EQ(j["kind"], "note");
  EXPECT_EQ(j["cycles"], 24);
  EXPECT_EQ(j["run"], 3);
  EXPECT_NE(j["text"].get<std::string>().find("bad"), std::string::npos);
  EXPECT_EQ(json::parse(error_message("x"))["error"], "x");
}

}  // namespace
}  // namespace sim::web
