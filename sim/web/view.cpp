#include "web/view.hpp"

#include <utility>
#include <variant>

#include "picture/picture.hpp"

namespace sim::web {

View::View(const Board& board, const ListenAddress& where, Hello hello, Server::Dynamic dynamic,
           Server::Log log)
    : analyzer_(board), hello_(hello_message(hello)) {
  // /screen.png is the PNG renderer's picture of what the display shows when it is asked for.
  auto answer = [&board,
                 dynamic = std::move(dynamic)](const std::string& path) -> std::optional<Resource> {
    if (path == "/screen.png") {
      picture::Screen screen;
      screen.rows = board.screen();
      screen.glyphs = board.glyphs();
      const std::vector<std::uint8_t> png = picture::encode_png(picture::render(screen));
      return Resource{"image/png", std::string(png.begin(), png.end()), "trivane-screen.png"};
    }
    return dynamic ? dynamic(path) : std::nullopt;
  };
  server_ = std::make_unique<Server>(where, std::move(answer), std::move(log));
}

std::vector<View::Incoming> View::service() {
  server_->service();
  std::vector<Incoming> commands;
  for (Server::Event& e : server_->take_events()) {
    switch (e.kind) {
      case Server::Event::Kind::kOpen:
        pages_[e.client] = Page{};
        server_->send(e.client, hello_);
        break;
      case Server::Event::Kind::kClose:
        pages_.erase(e.client);
        break;
      case Server::Event::Kind::kMessage: {
        const auto it = pages_.find(e.client);
        if (it == pages_.end()) {
          break;
        }
        std::variant<Command, ParseError> parsed = parse_command(e.text);
        if (const ParseError* bad = std::get_if<ParseError>(&parsed)) {
          error(e.client, bad->message);
          break;
        }
        Command& c = std::get<Command>(parsed);
        if (c.kind == Command::Kind::kFrame) {
          if (c.seq > it->second.acked && c.seq <= it->second.sent) {
            it->second.acked = c.seq;
          }
        } else if (c.kind == Command::Kind::kAnalyzer) {
          if (c.on && !it->second.analyzer) {
            // From now on: what came before the analyzer opened is not sent.
            it->second.changes_from = analyzer_.changes().head();
            it->second.annotations_from = analyzer_.annotations().head();
          }
          it->second.analyzer = c.on;
          it->second.window = c.window;
        } else {
          commands.push_back({e.client, std::move(c)});
        }
        break;
      }
    }
  }
  return commands;
}

void View::frame(const Board& board, const Status& status) {
  if (pages_.empty()) {
    return;
  }
  analyzer_.advance_to(board.now());
  const std::string status_text = status_json(status);
  Display display;
  display.version = board.display_version();
  display.on = board.display_on();
  display.rows = board.screen();
  display.glyphs = board.glyphs();
  for (auto& [id, page] : pages_) {
    if (page.sent - page.acked >= kFramesInFlight || server_->queued_bytes(id) > 0) {
      ++page.frames_dropped;
      ++frames_dropped_;
      continue;
    }
    FrameExtras x;
    x.seq = page.sent + 1;
    x.frames_sent = page.frames_sent + 1;
    x.frames_dropped = page.frames_dropped;
    x.display = page.display_version != display.version ? &display : nullptr;
    x.rewound = page.rewound;
    Taken<PinChange> changes;
    Taken<Annotation> annotations;
    if (page.analyzer) {
      if (page.window > 0) {
        const Cycles begin = board.now() > page.window ? board.now() - page.window : 0;
        const std::uint64_t from = first_in_window(page.changes_from, begin);
        x.skipped = from - page.changes_from;
        page.changes_from = from;
      }
      changes = analyzer_.changes().take(page.changes_from, kMaxChangesPerFrame);
      annotations = analyzer_.annotations().take(page.annotations_from, kMaxAnnotationsPerFrame);
      x.changes = &changes;
      x.annotations = &annotations;
      x.levels = analyzer_.levels();
    }
    if (!server_->send(id, frame_message(status_text, x))) {
      ++page.frames_dropped;
      ++frames_dropped_;
      continue;
    }
    page.sent = x.seq;
    ++page.frames_sent;
    ++frames_sent_;
    page.display_version = display.version;
    page.rewound = false;
    if (page.analyzer) {
      page.changes_from = changes.next;
      page.annotations_from = annotations.next;
    }
  }
}

std::uint64_t View::first_in_window(std::uint64_t from, Cycles begin) const {
  // Changes are in time order: the first held at or after `begin` by bisection.
  const Ring<PinChange>& ring = analyzer_.changes();
  const std::uint64_t start = std::max(from, ring.tail());
  std::uint64_t lo = start;
  std::uint64_t hi = ring.head();
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (ring.at(mid).at < begin) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Changes the ring no longer holds lay before the window only if some it holds do.
  return from < ring.tail() && lo == start ? from : lo;
}

void View::log(Cycles at, const std::string& kind, const std::string& text) {
  const std::string message = log_message(at, run_, kind, text);
  for (const auto& [id, page] : pages_) {
    server_->send(id, message);
  }
}

void View::error(std::uint64_t client, const std::string& text) {
  server_->send(client, error_message(text));
}

void View::restart(const Board& board) {
  // The board's time began again: what the analyzer held is of the run before.
  rewind(board);
  analyzer_.restart(board);
  ++run_;
}

void View::rewind(const Board& board) {
  analyzer_.rewind(board);
  for (auto& [id, page] : pages_) {
    page.rewound = true;
    page.changes_from = analyzer_.changes().tail();
    page.annotations_from = analyzer_.annotations().tail();
  }
}

void View::future(Cycles at) {
  const std::string message = future_message(at, run_);
  for (const auto& [id, page] : pages_) {
    server_->send(id, message);
  }
}

}  // namespace sim::web
