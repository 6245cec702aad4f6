#include "scenario/recorder.hpp"

#include <cstdio>
#include <string_view>

#include "scenario/screen_text.hpp"

namespace scenario {

std::string exact_time(sim::Cycles at) {
  // Nearest nanosecond: 1 cycle is 41.67 ns, so it reads back as the same cycle.
  const auto ns = static_cast<std::uint64_t>(
      (static_cast<unsigned __int128>(at) * 2'000'000'000u / sim::kCpuHz + 1) / 2);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llu.%09llus",
                static_cast<unsigned long long>(ns / 1'000'000'000),
                static_cast<unsigned long long>(ns % 1'000'000'000));
  return buf;
}

Recorder::Recorder(const std::string& origin) {
  text_ = "# A live session of the virtual board, recorded by trivane-sim (" + origin +
          ").\n# Replay it with: trivane-sim --script FILE\n";
}

void Recorder::at(sim::Cycles when) {
  if (!any_at_ || when != last_at_) {
    text_ += "at " + exact_time(when) + "\n";
    last_at_ = when;
    any_at_ = true;
  }
}

void Recorder::knob_step(sim::Cycles at_cycle, int encoder, int direction) {
  at(at_cycle);
  text_ += "step " + std::to_string(encoder) + (direction > 0 ? " 1" : " -1") + " every 0s\n";
  ++actions_;
}

void Recorder::serial(sim::Cycles at_cycle, double baud, const std::vector<std::uint8_t>& bytes,
                      const sim::SerialFraming& framing) {
  if (bytes.empty()) {
    return;
  }
  at(at_cycle);
  if (baud != baud_) {
    // Enough digits to read back as the same rate.
    char buf[40];
    std::snprintf(buf, sizeof buf, "baud %.17g\n", baud);
    text_ += buf;
    baud_ = baud;
  }
  if (framing != framing_) {
    text_ += "framing " + framing.name() + "\n";
    framing_ = framing;
  }
  const std::string_view chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  text_ += "send " + quote_text(chars) + " nowait\n";
  ++actions_;
}

void Recorder::expect_screen(sim::Cycles at_cycle, const std::array<std::string, 4>& rows) {
  at(at_cycle);
  text_ += "expect screen";
  for (const std::string& r : rows) {
    text_ += " " + quote_text(r);
  }
  text_ += "\n";
  ++actions_;
}

void Recorder::end(sim::Cycles at_cycle) {
  text_ += "# the end of the session\n";
  at(at_cycle);
}

}  // namespace scenario
