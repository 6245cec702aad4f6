// Scenario scripts as trivane-sim reads them: the parser must turn any text into a script or a
// ScriptError naming the place, never into another exception or a crash; a script it accepts
// must run on the runner without one. Any bytes quoted as scripts are written (replay scripts
// quote what was sent) read back unchanged. The run uses the runner tests' stand-in board, whose
// clock jumps, so long waits cost little, with a fault planned that ends any script.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "scenario/runner.hpp"
#include "scenario/screen_text.hpp"
#include "scenario/script.hpp"
#include "scenario/test/fake_target.hpp"

namespace {
// A fault at this virtual time ends every script, however long its waits are.
constexpr sim::Cycles kRunLimit = sim::kCpuHz / 20;  // 50 ms
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);

  // Single values as the command line passes them.
  try {
    (void)scenario::parse_duration(source);
  } catch (const std::invalid_argument&) {
  }
  try {
    (void)scenario::parse_text(source);
  } catch (const std::invalid_argument&) {
  }

  const std::string quoted = scenario::quote_text(source);
  if (scenario::parse_text(std::string_view(quoted).substr(1, quoted.size() - 2)) != source) {
    __builtin_trap();
  }
  if (!source.empty()) {
    const scenario::Script sent = scenario::parse_script("send " + quoted + "\n", "quoted.scn");
    if (sent.commands.size() != 1 ||
        std::string(sent.commands[0].bytes.begin(), sent.commands[0].bytes.end()) != source) {
      __builtin_trap();
    }
  }

  scenario::Script script;
  try {
    script = scenario::parse_script(source, "fuzz.scn");
  } catch (const scenario::ScriptError& e) {
    if (e.file() != "fuzz.scn" || e.line() < 1 || e.column() < 1) {
      __builtin_trap();  // a message that names no place in the script
    }
    return 0;
  }
  scenario::testing::FakeTarget target;
  target.fault_at(kRunLimit, 0, "run limit of the fuzz target");
  std::ostringstream out;
  scenario::Runner runner(target, out, 1);
  (void)runner.run(script);
  return 0;
}
