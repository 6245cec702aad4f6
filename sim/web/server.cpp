#include "web/server.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <stdexcept>
#include <utility>

#include "web/protocol.hpp"

namespace sim::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Handlers one service() runs at most, so a flood of messages cannot hold the board's loop.
constexpr int kMaxHandlers = 512;
// A request must arrive whole within this; an HTTP connection idle for it is closed.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxRequestBody = 1024;
// Refusals logged one by one before they are only counted.
constexpr std::uint64_t kRefusalsLogged = 5;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A host name or address as a Host header may carry it, without its port.
bool plausible_host(std::string_view name) {
  if (name.empty() || name.size() > 255) {
    return false;
  }
  if (name.front() == '[') {
    return name.back() == ']' && std::all_of(name.begin() + 1, name.end() - 1, [](char c) {
             return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
           });
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

// What the sessions and the server share; sessions keep it alive for as long as they live.
struct Shared {
  Server::Dynamic dynamic;
  Server::Log log;
  int port = 0;
  bool loopback = true;
  bool wildcard = false;
  std::string address_for_host;  // the bound address as a Host header names it
  std::vector<Server::Event> events;
  std::map<std::uint64_t, std::weak_ptr<class WsSession>> clients;
  std::size_t connections = 0;
  std::uint64_t next_id = 1;
  std::uint64_t refused = 0;

  // The Host header's value when it names this server; "" when it does not.
  bool host_allowed(std::string_view host_header) const {
    const std::string host = lower(host_header);
    const std::string suffix = ":" + std::to_string(port);
    std::string name = host;
    if (host.size() > suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name = host.substr(0, host.size() - suffix.size());
    } else if (port != 80) {
      return false;
    }
    if (!plausible_host(name)) {
      return false;
    }
    if (wildcard) {
      return true;  // listening everywhere: any name of this machine
    }
    if (name == address_for_host) {
      return true;
    }
    return loopback && (name == "localhost" || name == "127.0.0.1" || name == "[::1]");
  }

  void refuse(const std::string& why) {
    ++refused;
    if (refused <= kRefusalsLogged) {
      log("trivane-sim: web: refused " + why);
    } else if (refused == kRefusalsLogged + 1) {
      log("trivane-sim: web: refused more requests; further refusals are only counted");
    }
  }
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::shared_ptr<Shared> shared, std::uint64_t id)
      : ws_(std::move(socket)), shared_(std::move(shared)), id_(id) {}

  void start(http::request<http::string_body> request) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "trivane-sim"); }));
    ws_.read_message_max(kMaxMessage);
    ws_.async_accept(request,
                     [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  bool send(std::string text) {
    if (closed_ || queued_ + text.size() > Server::kMaxQueuedBytes) {
      return false;
    }
    queued_ += text.size();
    out_.push_back(std::move(text));
    if (!writing_) {
      write();
    }
    return true;
  }
  std::size_t queued() const { return queued_; }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) {
      return;
    }
    shared_->clients[id_] = weak_from_this();
    shared_->events.push_back({Server::Event::Kind::kOpen, id_, {}});
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      close();
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (!ws_.got_text()) {
      text.clear();  // a binary message is no command: an empty text answers as not JSON
    }
    shared_->events.push_back({Server::Event::Kind::kMessage, id_, std::move(text)});
    read();
  }

  void write() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(
        asio::buffer(out_.front()),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    queued_ -= out_.front().size();
    out_.pop_front();
    if (ec || closed_) {
      writing_ = false;
      close();
      out_.clear();
      queued_ = 0;
      return;
    }
    if (out_.empty()) {
      writing_ = false;
    } else {
      write();
    }
  }

  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    // What waits goes; the message being written stays until its write completes.
    while (out_.size() > (writing_ ? 1u : 0u)) {
      queued_ -= out_.back().size();
      out_.pop_back();
    }
    if (shared_->clients.erase(id_) > 0) {
      shared_->events.push_back({Server::Event::Kind::kClose, id_, {}});
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Shared> shared_;
  std::uint64_t id_;
  std::deque<std::string> out_;
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)),
        buffer_(Server::kMaxRequestHeader + kMaxRequestBody),
        shared_(std::move(shared)) {
    ++shared_->connections;
  }
  ~HttpSession() { --shared_->connections; }
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void read() {
    parser_.emplace();
    parser_->header_limit(Server::kMaxRequestHeader);
    parser_->body_limit(kMaxRequestBody);
    stream_.expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  using Response = http::response<http::string_body>;

  Response answer(http::status status, const std::string& type, std::string body, unsigned version,
                  bool keep_alive) {
    Response res{status, version};
    res.set(http::field::server, "trivane-sim");
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self'; img-src 'self' blob: data:; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  Response refusal(http::status status, const std::string& why, unsigned version) {
    return answer(status, "text/plain; charset=utf-8", "trivane-sim: " + why + "\n", version,
                  false);
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    if (ec) {
      // Oversized or garbled: answered once, then closed.
      write(refusal(ec == http::error::header_limit || ec == http::error::body_limit ||
                            ec == http::error::buffer_overflow
                        ? http::status::payload_too_large
                        : http::status::bad_request,
                    "bad request: " + ec.message(), 11));
      return;
    }
    http::request<http::string_body> req = parser_->release();
    const unsigned version = req.version();
    const std::string host(req[http::field::host]);
    if (!shared_->host_allowed(host)) {
      shared_->refuse("a request for Host '" + host + "', which is not this server");
      write(refusal(http::status::forbidden, "Host '" + host + "' is not this server", version));
      return;
    }
    std::string target(req.target());
    target = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(req)) {
      upgrade(std::move(req), target, host);
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      write(refusal(http::status::method_not_allowed, "only GET and HEAD are served", version));
      return;
    }
    Response res = serve(target, version, req.keep_alive());
    if (req.method() == http::verb::head) {
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    write(std::move(res));
  }

  Response serve(const std::string& target, unsigned version, bool keep_alive) {
    const std::string path = target == "/" ? "/index.html" : target;
    for (const PageFile& f : page_files()) {
      if (path == f.path) {
        return answer(http::status::ok, f.content_type, std::string(f.body), version, keep_alive);
      }
    }
    if (std::optional<Resource> r = shared_->dynamic ? shared_->dynamic(path) : std::nullopt) {
      Response res =
          answer(http::status::ok, r->content_type, std::move(r->body), version, keep_alive);
      if (!r->download_name.empty()) {
        res.set(http::field::content_disposition,
                "attachment; filename=\"" + r->download_name + "\"");
      }
      return res;
    }
    return answer(http::status::not_found, "text/plain; charset=utf-8",
                  "trivane-sim: no such page\n", version, keep_alive);
  }

  void upgrade(http::request<http::string_body> req, const std::string& target,
               const std::string& host) {
    const unsigned version = req.version();
    if (target != "/ws") {
      write(refusal(http::status::not_found, "the board's WebSocket is /ws", version));
      return;
    }
    const std::string origin(req[http::field::origin]);
    if (lower(origin) != "http://" + lower(host)) {
      shared_->refuse("a WebSocket from Origin '" + (origin.empty() ? "(none)" : origin) +
                      "': only the page this server serves (http://" + host +
                      ") may drive the board");
      write(refusal(http::status::forbidden,
                    "WebSocket refused: Origin '" + origin + "' is not this server's page",
                    version));
      return;
    }
    if (shared_->clients.size() >= Server::kMaxClients) {
      write(refusal(http::status::service_unavailable,
                    "WebSocket refused: " + std::to_string(Server::kMaxClients) +
                        " pages are connected already",
                    version));
      return;
    }
    const std::uint64_t id = shared_->next_id++;
    std::make_shared<WsSession>(stream_.release_socket(), shared_, id)->start(std::move(req));
  }

  void write(Response res) {
    auto sp = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *sp,
                      [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
                        if (ec || !sp->keep_alive()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::optional<ListenAddress> parse_listen_address(const std::string& text, std::string& error) {
  ListenAddress where;
  std::string port = text;
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    std::string address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
      address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
      error = "'" + text + "': write an IPv6 address in brackets, as [::1]:8080";
      return std::nullopt;
    }
    if (address == "localhost") {
      address = "127.0.0.1";
    }
    beast::error_code ec;
    asio::ip::make_address(address, ec);
    if (ec || address.empty()) {
      error = "'" + text + "': '" + address + "' is not an IP address";
      return std::nullopt;
    }
    where.address = address;
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      std::stoi(port) > 65535) {
    error = "'" + text + "': the port must be a number from 0 to 65535";
    return std::nullopt;
  }
  where.port = std::stoi(port);
  return where;
}

struct Server::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};

  void accept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) {
        return;
      }
      if (!ec) {
        if (shared->connections >= kMaxConnections) {
          beast::error_code ignored;
          socket.close(ignored);  // too many at once: the newest waits for none
        } else {
          std::make_shared<HttpSession>(std::move(socket), shared)->read();
        }
      }
      accept();
    });
  }
};

Server::Server(const ListenAddress& where, Dynamic dynamic, Log log)
    : impl_(std::make_unique<Impl>()) {
  Shared& s = *impl_->shared;
  s.dynamic = std::move(dynamic);
  s.log = std::move(log);
  const std::string shown = where.address.find(':') != std::string::npos
                                ? "[" + where.address + "]:" + std::to_string(where.port)
                                : where.address + ":" + std::to_string(where.port);
  try {
    const tcp::endpoint endpoint(asio::ip::make_address(where.address),
                                 static_cast<unsigned short>(where.port));
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    const tcp::endpoint bound = impl_->acceptor.local_endpoint();
    s.port = bound.port();
    s.loopback = bound.address().is_loopback();
    s.wildcard = bound.address().is_unspecified();
    s.address_for_host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                 : bound.address().to_string();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot serve the web page on " + shown + ": " + e.code().message());
  }
  impl_->accept();
}

Server::~Server() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

int Server::port() const { return impl_->shared->port; }

std::string Server::url() const {
  const Shared& s = *impl_->shared;
  const std::string host = s.wildcard ? "127.0.0.1" : s.address_for_host;
  return "http://" + host + ":" + std::to_string(s.port) + "/";
}

bool Server::loopback() const { return impl_->shared->loopback; }

void Server::service() {
  impl_->ioc.restart();
  for (int i = 0; i < kMaxHandlers && impl_->ioc.poll_one() > 0; ++i) {
  }
}

std::vector<Server::Event> Server::take_events() {
  std::vector<Event> events;
  events.swap(impl_->shared->events);
  return events;
}

bool Server::send(std::uint64_t client, std::string text) {
  const auto it = impl_->shared->clients.find(client);
  if (it == impl_->shared->clients.end()) {
    return false;
  }
  const std::shared_ptr<WsSession> session = it->second.lock();
  return session && session->send(std::move(text));
}

std::size_t Server::queued_bytes(std::uint64_t client) const {
  const auto it = impl_->shared->clients.find(client);
  if (it == impl_->shared->clients.end()) {
    return 0;
  }
  const std::shared_ptr<WsSession> session = it->second.lock();
  return session ? session->queued() : 0;
}

std::vector<std::uint64_t> Server::clients() const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, session] : impl_->shared->clients) {
    ids.push_back(id);
  }
  return ids;
}

std::uint64_t Server::refused() const { return impl_->shared->refused; }

}  // namespace sim::web
