#pragma once
// The HTTP and WebSocket server of the browser view (Boost.Beast on Asio), polled by the live
// program's loop: service() runs what is ready and never blocks, so the board, which is not
// shared between threads, is only ever touched from that loop.
//
// What it guards:
// - It listens where it is told; listen_address() defaults to the loopback address.
// - Each request's Host must name this server (its address or, on loopback, localhost), so a
//   page of another site cannot reach it under a name that resolves here (DNS rebinding); a
//   WebSocket upgrade's Origin must be the page this server served (http:// and the same host),
//   so a page from another site open in the same browser cannot drive the board.
// - It serves only the files it was built with, by exact path, and what `dynamic` answers; no
//   request path reaches the file system.
// - Requests, their headers, WebSocket messages and each client's queue of outgoing messages are
//   bounded; so are the number of connections. A connection idle past a deadline is closed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // first, for Asio 1.74's coroutine support in server.cpp, which needs it
#include <vector>

namespace sim::web {

// Where to listen: "[ADDR:]PORT", ADDR an IPv4 address, an IPv6 address in brackets or
// "localhost"; PORT 0 to 65535 (0: any free one).
struct ListenAddress {
  std::string address = "127.0.0.1";
  int port = 0;
};
// nullopt with the reason in `error` when the text is neither.
std::optional<ListenAddress> parse_listen_address(const std::string& text, std::string& error);

// A file the server answers with.
struct Resource {
  std::string content_type;
  std::string body;
  std::string download_name;  // a download when not empty (Content-Disposition: attachment)
};

// The page's own files, built into the program (page_files.cpp, generated from page/).
struct PageFile {
  const char* path;
  const char* content_type;
  std::string_view body;
};
const std::vector<PageFile>& page_files();

class Server {
 public:
  static constexpr std::size_t kMaxClients = 8;             // WebSocket connections at once
  static constexpr std::size_t kMaxConnections = 32;        // HTTP connections at once
  static constexpr std::size_t kMaxQueuedBytes = 2u << 20;  // outgoing, per client
  static constexpr std::size_t kMaxRequestHeader = 8192;

  using Log = std::function<void(const std::string&)>;
  // Answers a GET of `path` that is none of the page's files, or nullopt (404).
  using Dynamic = std::function<std::optional<Resource>(const std::string& path)>;

  // Throws std::runtime_error naming the address and the reason when it cannot listen.
  Server(const ListenAddress& where, Dynamic dynamic, Log log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // "http://127.0.0.1:8080/", with the port actually bound.
  std::string url() const;
  // Whether it listens on a loopback address only.
  bool loopback() const;

  // Runs the handlers that are ready, a bounded number of them; never blocks.
  void service();

  struct Event {
    enum class Kind { kOpen, kMessage, kClose };
    Kind kind;
    std::uint64_t client;
    std::string text;  // a message
  };
  // What happened since the last call, in order.
  std::vector<Event> take_events();

  // Queues a text message to a client; false (nothing queued) when the client is gone or its
  // queue would exceed kMaxQueuedBytes.
  bool send(std::uint64_t client, std::string text);
  // Bytes queued for a client and not yet written (0 for one that is gone).
  std::size_t queued_bytes(std::uint64_t client) const;
  std::vector<std::uint64_t> clients() const;
  // Upgrades and requests refused for their Host or Origin so far.
  std::uint64_t refused() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::web
