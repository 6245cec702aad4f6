#include "measure/stats.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace sim::measure {
namespace {

constexpr unsigned kSysTick = Board::kSysTickException;
constexpr unsigned kReceive = Board::interrupt_exception(Board::kSerialIrq);

}  // namespace

std::string exception_name(unsigned number) {
  if (number == kSysTick) {
    return "SysTick";
  }
  if (number == kReceive) {
    return "serial receive";
  }
  return "exception " + std::to_string(number);
}

std::uint64_t interrupt_latency(const ExecutionRecorder::ExceptionRun& run) {
  return run.handler_start - run.pended;
}

bool is_interrupt(const ExecutionRecorder::ExceptionRun& run) { return run.number >= kSysTick; }

WorstCaseStack worst_case_stack(const std::string& image_path) {
  namespace fs = std::filesystem;
  fs::path figures(image_path);
  figures.replace_extension(".size");
  WorstCaseStack out;
  std::error_code ec;
  std::ifstream in(figures);
  if (!in) {
    out.why = "no " + figures.string() + " (scripts/size-report --figures writes it)";
    return out;
  }
  const auto image_time = fs::last_write_time(image_path, ec);
  if (!ec && fs::last_write_time(figures, ec) < image_time && !ec) {
    out.why = figures.string() + " is older than the image";
    return out;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    constexpr std::string_view kKey = "worst_case_stack ";
    if (!line.starts_with(kKey)) {
      continue;
    }
    const std::string value = line.substr(kKey.size());
    char* end = nullptr;
    const unsigned long bytes = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || bytes == 0 || bytes > 0xFFFF'FFFFul) {
      out.why = figures.string() + ":" + std::to_string(number) + ": bad worst_case_stack '" +
                value + "'";
      return out;
    }
    out.bytes = static_cast<std::uint32_t>(bytes);
    return out;
  }
  out.why = figures.string() + " has no worst_case_stack";
  return out;
}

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

Stats stats(const ExecutionRecorder& recorder) {
  Stats s;
  s.cycles = recorder.cycles();
  std::vector<std::uint64_t> systick;
  std::vector<std::uint64_t> receive;
  s.deepest_stack = recorder.deepest_stack();
  for (const ExecutionRecorder::ExceptionRun& r : recorder.exception_runs()) {
    if (is_interrupt(r) && interrupt_latency(r) >= s.worst_latency) {
      s.worst_latency = interrupt_latency(r);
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
  for (const ExecutionRecorder::Pass& p : recorder.passes()) {
    all_cycles += p.thread_cycles + p.handler_cycles;
    switch (p.kind) {
      case ExecutionRecorder::PassKind::kIdle:
        idle.push_back(p.thread_cycles);
        idle_cycles += p.thread_cycles;
        break;
      case ExecutionRecorder::PassKind::kScan:
        scan.push_back(p.thread_cycles);
        break;
      case ExecutionRecorder::PassKind::kDisplay:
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
  const auto latencies = [](const std::vector<ExecutionRecorder::Latency>& list) {
    std::vector<std::uint64_t> v;
    for (const ExecutionRecorder::Latency& l : list) {
      v.push_back(l.visible - l.event);
    }
    return spread(std::move(v));
  };
  s.knob_to_row = latencies(recorder.knob_latencies());
  s.line_to_visible = latencies(recorder.line_latencies());
  return s;
}

std::string stack_figure(const Stats& s, int width) {
  char text[512];
  if (s.deepest_stack == 0) {
    return "not measured (the image has no __bss_end to fill the stack from)";
  }
  if (s.worst_case_stack.bytes) {
    const std::uint32_t worst = *s.worst_case_stack.bytes;
    std::snprintf(text, sizeof text, "%*u bytes of the computed worst case %u (%.0f %%)", width,
                  s.deepest_stack, worst, 100.0 * s.deepest_stack / worst);
  } else {
    std::snprintf(text, sizeof text, "%u bytes; computed worst case unknown: %s", s.deepest_stack,
                  s.worst_case_stack.why.c_str());
  }
  return text;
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
  if (s.worst_latency_exception == 0) {
    std::snprintf(line, sizeof line, "  %-44s %12s\n", "worst interrupt latency",
                  "no interrupt taken");
  } else {
    std::snprintf(line, sizeof line, "  %-44s %12llu cycles (%s; %s)\n", "worst interrupt latency",
                  static_cast<unsigned long long>(s.worst_latency),
                  exception_name(s.worst_latency_exception).c_str(), kLatencyDefinition);
  }
  out << line;
  std::snprintf(line, sizeof line, "  %-44s ", "stack high-water mark");
  out << line << stack_figure(s, 12) << "\n";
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
