#pragma once
// The browser view of the board: the server, the logic analyzer and the protocol tied together
// for the live program, which owns the pacing and acts on the commands.
//
// Frames are bounded by each page: a page gets the next frame only once it has drawn all but
// one of those sent (it answers each with a frame command) and its connection has taken what
// was queued; otherwise the frame is dropped for it and counted, and the page shows the count.
// Pin changes wait in the analyzer's ring, which has a fixed size, so a slow page loses the
// oldest changes (counted too), never holds more memory.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "web/analyzer.hpp"
#include "web/protocol.hpp"
#include "web/server.hpp"

namespace sim::web {

class View {
 public:
  static constexpr std::uint64_t kFramesInFlight = 2;
  static constexpr std::size_t kMaxChangesPerFrame = 60'000;
  static constexpr std::size_t kMaxAnnotationsPerFrame = 2'000;

  struct Incoming {
    std::uint64_t client;
    Command command;
  };

  // Listens at `where` (throws std::runtime_error when it cannot); `dynamic` answers requests
  // that are neither the page's files nor /screen.png.
  View(const Board& board, const ListenAddress& where, Hello hello, Server::Dynamic dynamic,
       Server::Log log);

  std::string url() const { return server_->url(); }
  bool loopback() const { return server_->loopback(); }
  Server& server() { return *server_; }
  // The observer to attach to the board's pins.
  Analyzer& analyzer() { return analyzer_; }

  // Runs the server: greets new pages, answers malformed messages with an error, takes frame
  // acknowledgements and analyzer switches, and answers the other commands for the caller.
  std::vector<Incoming> service();
  // A frame to every page ready for one.
  void frame(const Board& board, const Status& status);
  // A line for every page's console.
  void log(Cycles at, const std::string& kind, const std::string& text);
  void error(std::uint64_t client, const std::string& text);
  // After a reset: the analyzer starts over from the board's levels, and a new run begins.
  void restart(const Board& board);
  // After the board went back in time: the analyzer drops what came from then on, and every
  // page's trace starts afresh with its next frame.
  void rewind(const Board& board);
  // An input given in the past started a new future at `at`: every page drops what it holds
  // from after it.
  void future(Cycles at);
  // The power-ons so far: what the page's times belong to.
  std::uint64_t run() const { return run_; }

  std::size_t pages() const { return pages_.size(); }
  // Frames sent and dropped, over every page so far.
  std::uint64_t frames_sent() const { return frames_sent_; }
  std::uint64_t frames_dropped() const { return frames_dropped_; }

 private:
  struct Page {
    bool analyzer = false;
    Cycles window = 0;        // the span of pin changes the page shows (0: all)
    std::uint64_t sent = 0;   // the last frame's sequence number
    std::uint64_t acked = 0;  // the last frame the page drew
    std::uint64_t frames_sent = 0;
    std::uint64_t frames_dropped = 0;
    std::uint64_t changes_from = 0;
    std::uint64_t annotations_from = 0;
    std::uint64_t display_version = ~std::uint64_t{0};  // none sent yet
    bool rewound = false;  // the next frame tells the page to start its trace afresh
  };

  // The sequence number of the first change from `from` on at or after virtual time `begin`.
  std::uint64_t first_in_window(std::uint64_t from, Cycles begin) const;

  std::unique_ptr<Server> server_;
  Analyzer analyzer_;
  std::string hello_;
  std::map<std::uint64_t, Page> pages_;
  std::uint64_t frames_sent_ = 0;
  std::uint64_t frames_dropped_ = 0;
  std::uint64_t run_ = 0;
};

}  // namespace sim::web
