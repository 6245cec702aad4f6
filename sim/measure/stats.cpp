#include "measure/stats.hpp"

#include <algorithm>
#include <cstdio>

namespace sim::measure {
namespace {

constexpr unsigned kSysTick = Board::kSysTickException;
constexpr unsigned kReceive = Board::interrupt_exception(Board::kSerialIrq);

std::string exception_name(unsigned number) {
  if (number == kSysTick) {
    return "SysTick";
  }
  if (number == kReceive) {
    return "serial receive";
  }
  return "exception " + std::to_string(number);
}

}  // namespace

Spread spread(std::vector<std::uint64_t> values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) {
    return s;
  }
  std::sort(values.begin(), values.end());
  s.min = values.front();
  s.max = values.back();
  s.median = values[values.size() / 2];
  return s;
}

Stats stats(const Recorder& recorder) {
  Stats s;
  s.cycles = recorder.cycles();
  std::vector<std::uint64_t> systick;
  std::vector<std::uint64_t> receive;
  for (const Recorder::ExceptionRun& r : recorder.exception_runs()) {
    if (r.entered - r.pended >= s.worst_latency) {
      s.worst_latency = r.entered - r.pended;
      s.worst_latency_exception = r.number;
    }
    if (r.returned == 0) {
      continue;  // the run ended inside the handler
    }
    if (r.number == kSysTick) {
      systick.push_back(r.returned - r.pended);
    } else if (r.number == kReceive && r.read) {
      receive.push_back(r.returned - r.entered);
    }
  }
  s.systick = spread(std::move(systick));
  s.receive = spread(std::move(receive));
  std::vector<std::uint64_t> idle;
  std::vector<std::uint64_t> scan;
  std::vector<std::uint64_t> display;
  std::uint64_t idle_cycles = 0;
  std::uint64_t all_cycles = 0;
  for (const Recorder::Pass& p : recorder.passes()) {
    all_cycles += p.thread_cycles + p.handler_cycles;
    switch (p.kind) {
      case Recorder::PassKind::kIdle:
        idle.push_back(p.thread_cycles);
        idle_cycles += p.thread_cycles;
        break;
      case Recorder::PassKind::kScan:
        scan.push_back(p.thread_cycles);
        break;
      case Recorder::PassKind::kDisplay:
        display.push_back(p.thread_cycles);
        break;
    }
  }
  s.idle_pass = spread(std::move(idle));
  s.scan_pass = spread(std::move(scan));
  s.display_pass = spread(std::move(display));
  if (all_cycles != 0) {
    s.load = 1.0 - static_cast<double>(idle_cycles) / static_cast<double>(all_cycles);
  }
  const auto latencies = [](const std::vector<Recorder::Latency>& list) {
    std::vector<std::uint64_t> v;
    for (const Recorder::Latency& l : list) {
      v.push_back(l.visible - l.event);
    }
    return spread(std::move(v));
  };
  s.knob_to_row = latencies(recorder.knob_latencies());
  s.line_to_visible = latencies(recorder.line_latencies());
  return s;
}

void write_stats(const Stats& s, const std::string& title, std::ostream& out) {
  char line[256];
  out << title << "\n";
  std::snprintf(line, sizeof line, "  %-44s %12s %12s %12s %8s\n", "", "min", "median", "max",
                "count");
  out << line;
  const auto cycles = [&](const char* name, const Spread& v) {
    if (v.count == 0) {
      std::snprintf(line, sizeof line, "  %-44s %12s\n", name, "none seen");
    } else {
      std::snprintf(line, sizeof line, "  %-44s %12llu %12llu %12llu %8zu\n", name,
                    static_cast<unsigned long long>(v.min),
                    static_cast<unsigned long long>(v.median),
                    static_cast<unsigned long long>(v.max), v.count);
    }
    out << line;
  };
  const auto ms = [&](const char* name, const Spread& v) {
    if (v.count == 0) {
      std::snprintf(line, sizeof line, "  %-44s %12s\n", name, "none seen");
    } else {
      const auto m = [](std::uint64_t c) { return 1e3 * seconds_from_cycles(c); };
      std::snprintf(line, sizeof line, "  %-44s %9.3f ms %9.3f ms %9.3f ms %8zu\n", name, m(v.min),
                    m(v.median), m(v.max), v.count);
    }
    out << line;
  };
  cycles("SysTick, tick to thread mode (cycles)", s.systick);
  cycles("receive handler, per character (cycles)", s.receive);
  cycles("main loop pass, idle (cycles)", s.idle_pass);
  cycles("main loop pass, scan due (cycles)", s.scan_pass);
  cycles("main loop pass, drawing (cycles)", s.display_pass);
  ms("knob phase step to its row visible", s.knob_to_row);
  ms("line's last stop bit to the line visible", s.line_to_visible);
  std::snprintf(line, sizeof line, "  %-44s %12llu cycles (%s)\n", "worst interrupt latency",
                static_cast<unsigned long long>(s.worst_latency),
                s.worst_latency_exception == 0 ? "none taken"
                                               : exception_name(s.worst_latency_exception).c_str());
  out << line;
  if (s.load) {
    std::snprintf(line, sizeof line, "  %-44s %11.2f %%\n", "CPU load outside the idle passes",
                  100.0 * *s.load);
  } else {
    std::snprintf(line, sizeof line, "  %-44s %12s\n", "CPU load outside the idle passes",
                  "no main loop pass seen");
  }
  out << line;
  std::snprintf(line, sizeof line, "  %-44s %12llu (%.6f s)\n", "cycles recorded",
                static_cast<unsigned long long>(s.cycles), seconds_from_cycles(s.cycles));
  out << line;
}

}  // namespace sim::measure
