// The GDB protocol session on the virtual board running the real image: any sequence of packet
// payloads (one a line of the input) gets replies and leaves the host process sound. Resumes
// run the board for a short while and report the stop, as the server does; each input starts
// from the same snapshot of the booted board.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board/board.hpp"
#include "gdb/board_debug_target.hpp"
#include "gdb/packet.hpp"
#include "gdb/session.hpp"

#ifndef TRIVANE_FIRMWARE_ELF
#error "TRIVANE_FIRMWARE_ELF names the image the session debugs"
#endif

namespace {

constexpr sim::Cycles kRunSlice = 20'000;  // a resumed target runs this long, then is stopped
constexpr int kMaxPackets = 64;

std::unique_ptr<sim::Board> g_snapshot;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* env = std::getenv("TRIVANE_FIRMWARE_ELF");
  const std::string path = env != nullptr ? env : TRIVANE_FIRMWARE_ELF;
  try {
    g_snapshot = std::make_unique<sim::Board>(path);
  } catch (const sim::LoadError& e) {
    std::fprintf(stderr, "gdb_session_fuzz: %s (make firmware builds it)\n", e.what());
    std::exit(2);
  }
  g_snapshot->diagnostics().set_echo(false);
  // Past the first steps of start-up, so the session meets a running image.
  (void)g_snapshot->run_for(200'000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::Board board = *g_snapshot;
  sim::gdb::BoardDebugTarget target(board);
  sim::gdb::Session session(target);

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < kMaxPackets && !rest.empty(); ++n) {
    const std::size_t end = rest.find('\n');
    const std::string_view packet = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);

    for (const std::string& reply : session.handle(packet)) {
      (void)sim::gdb::frame(reply);
    }
    if (session.killed()) {
      break;
    }
    if (session.running()) {
      const std::optional<sim::gdb::StopEvent> stop = target.run_until(board.now() + kRunSlice);
      sim::gdb::StopEvent event;
      event.reason = sim::gdb::StopEvent::Reason::kInterrupt;
      (void)sim::gdb::frame(session.stopped(stop ? *stop : event));
    }
    if (session.detached()) {
      break;
    }
  }
  return 0;
}
