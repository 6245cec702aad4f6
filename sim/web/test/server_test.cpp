#include "web/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "web/protocol.hpp"

namespace sim::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Fixture {
  std::vector<std::string> logged;
  Server server{ListenAddress{"127.0.0.1", 0},
                [](const std::string& path) -> std::optional<Resource> {
                  if (path == "/session.txt") {
                    return Resource{"text/plain", "# a script\n", "session.txt"};
                  }
                  return std::nullopt;
                },
                [this](const std::string& line) { logged.push_back(line); }};
  std::vector<Server::Event> events;
  // Called with each event as the server's loop takes it.
  std::function<void(const Server::Event&)> on_event;

  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

  // Runs `client` on its own thread while this one services the server, until it returns.
  void with_client(const std::function<void()>& client) {
    std::atomic<bool> done = false;
    std::thread t([&] {
      client();
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      server.service();
      for (Server::Event& e : server.take_events()) {
        if (on_event) {
          on_event(e);
        }
        events.push_back(std::move(e));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    ASSERT_TRUE(done) << "the client did not finish";
  }

  // Services the server until `done` holds (at most a few seconds).
  void service_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      server.service();
      for (Server::Event& e : server.take_events()) {
        events.push_back(std::move(e));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  http::response<http::string_body> request(http::verb verb, const std::string& target,
                                            const std::string& host_header) {
    http::response<http::string_body> res;
    with_client([&] {
      asio::io_context ioc;
      beast::tcp_stream stream(ioc);
      stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(server.port())));
      http::request<http::string_body> req{verb, target, 11};
      req.set(http::field::host, host_header);
      http::write(stream, req);
      beast::flat_buffer buffer;
      beast::error_code ec;
      http::response_parser<http::string_body> parser;
      parser.skip(verb == http::verb::head);  // a HEAD's answer has a length but no body
      http::read(stream, buffer, parser, ec);
      res = parser.release();
    });
    return res;
  }
  http::response<http::string_body> get(const std::string& target) {
    return request(http::verb::get, target, host());
  }
};

// Asks for a WebSocket with the given Origin ("" for none) as a browser does; answers the HTTP
// status: 101 when the server switched protocols.
int upgrade_status(Fixture& fx, const std::string& origin, const std::string& target = "/ws") {
  int status = 0;
  fx.with_client([&] {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(fx.server.port())));
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, fx.host());
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    if (!origin.empty()) {
      req.set(http::field::origin, origin);
    }
    http::write(stream, req);
    beast::flat_buffer buffer;
    beast::error_code ec;
    http::response_parser<http::string_body> parser;
    parser.skip(true);  // a 101 has no body; a refusal's is not needed
    http::read_header(stream, buffer, parser, ec);
    status = static_cast<int>(parser.get().result_int());
  });
  return status;
}

// Opens the board's WebSocket from its own page and runs `then` on it.
void with_socket(Fixture& fx,
                 const std::function<void(websocket::stream<beast::tcp_stream>&)>& then) {
  fx.with_client([&] {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(
        asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(fx.server.port())));
    const std::string origin = "http://" + fx.host();
    ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    ws.handshake(fx.host(), "/ws");
    then(ws);
  });
}

TEST(WebServer, ServesThePagesOwnFilesAndNothingFromTheFileSystem) {
  Fixture fx;
  const auto page = fx.get("/");
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("<canvas id=\"display\""), std::string::npos);
  EXPECT_NE(std::string(page["Content-Security-Policy"]).find("default-src 'self'"),
            std::string::npos);
  EXPECT_EQ(fx.get("/app.js?v=1").result(), http::status::ok);
  EXPECT_EQ(fx.get("/style.css")[http::field::content_type], "text/css; charset=utf-8");
  for (const char* path : {"/../../etc/passwd", "/%2e%2e/etc/passwd", "/etc/passwd", "//app.js",
                           "/app.js/", "/index.html/../app.js", "/page/app.js", "x"}) {
    EXPECT_EQ(fx.get(path).result(), http::status::not_found) << path;
  }
  const auto session = fx.get("/session.txt");
  EXPECT_EQ(session.body(), "# a script\n");
  EXPECT_EQ(session[http::field::content_disposition], "attachment; filename=\"session.txt\"");
  EXPECT_EQ(fx.request(http::verb::post, "/", fx.host()).result(),
            http::status::method_not_allowed);
  const auto head = fx.request(http::verb::head, "/", fx.host());
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head[http::field::content_length], std::to_string(page.body().size()));
}

TEST(WebServer, RefusesARequestWhoseHostIsNotThisServer) {
  Fixture fx;
  const std::string port = std::to_string(fx.server.port());
  for (const std::string& host : std::vector<std::string>{
           "evil.example:" + port, "evil.example", "127.0.0.1:1", "", "127.0.0.1:" + port + "x"}) {
    EXPECT_EQ(fx.request(http::verb::get, "/", host).result(), http::status::forbidden) << host;
  }
  for (const std::string& host :
       std::vector<std::string>{"localhost:" + port, "LOCALHOST:" + port, "[::1]:" + port}) {
    EXPECT_EQ(fx.request(http::verb::get, "/", host).result(), http::status::ok) << host;
  }
  EXPECT_EQ(fx.server.refused(), 5u);
  ASSERT_FALSE(fx.logged.empty());
  EXPECT_NE(fx.logged[0].find("Host 'evil.example:" + port + "'"), std::string::npos);
}

TEST(WebServer, TakesAWebSocketOnlyFromThePageItServed) {
  Fixture fx;
  const std::string own = "http://" + fx.host();
  EXPECT_EQ(upgrade_status(fx, "http://evil.example"), 403);
  EXPECT_EQ(upgrade_status(fx, ""), 403);  // a browser always sends one
  EXPECT_EQ(upgrade_status(fx, "https://" + fx.host()), 403);
  EXPECT_EQ(upgrade_status(fx, "null"), 403);
  EXPECT_EQ(upgrade_status(fx, own, "/other"), 404);
  EXPECT_TRUE(fx.events.empty());
  EXPECT_EQ(fx.server.refused(), 4u);
  EXPECT_NE(fx.logged.at(0).find("Origin 'http://evil.example'"), std::string::npos);

  fx.on_event = [&](const Server::Event& e) {
    if (e.kind == Server::Event::Kind::kMessage) {
      EXPECT_EQ(e.text, R"({"type":"pause"})");
      EXPECT_TRUE(fx.server.send(e.client, "welcome"));
    }
  };
  std::string echoed;
  with_socket(fx, [&](websocket::stream<beast::tcp_stream>& ws) {
    ws.write(asio::buffer(std::string(R"({"type":"pause"})")));
    beast::flat_buffer b;
    ws.read(b);
    echoed = beast::buffers_to_string(b.data());
    ws.close(websocket::close_code::normal);
  });
  EXPECT_EQ(echoed, "welcome");
  EXPECT_EQ(upgrade_status(fx, own), 101);
}

TEST(WebServer, AMessageOverTheLimitClosesOnlyThatConnection) {
  Fixture fx;
  bool closed = false;
  with_socket(fx, [&](websocket::stream<beast::tcp_stream>& ws) {
    ws.write(asio::buffer(std::string(kMaxMessage, 'x')));  // at the limit: read
    ws.write(asio::buffer(std::string(kMaxMessage + 1, 'x')));
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    closed = ec == websocket::error::closed;
  });
  EXPECT_TRUE(closed);
  fx.service_until([&] { return fx.events.back().kind == Server::Event::Kind::kClose; });
  ASSERT_EQ(fx.events.size(), 3u);
  EXPECT_EQ(fx.events[1].kind, Server::Event::Kind::kMessage);
  EXPECT_EQ(fx.events[1].text.size(), kMaxMessage);
  EXPECT_EQ(fx.events.back().kind, Server::Event::Kind::kClose);
  EXPECT_EQ(fx.get("/").result(), http::status::ok);  // the server goes on
}

TEST(WebServer, BoundsTheQueueOfAPageThatDoesNotRead) {
  Fixture fx;
  const std::string chunk(64 * 1024, 'x');
  std::size_t accepted = 0;
  std::size_t queued = 0;
  bool refused = false;
  std::atomic<bool> filled = false;
  fx.on_event = [&](const Server::Event& e) {
    if (e.kind != Server::Event::Kind::kOpen) {
      return;
    }
    for (int i = 0; i < 1000 && !refused; ++i) {
      if (fx.server.send(e.client, chunk)) {
        ++accepted;
      } else {
        refused = true;
      }
    }
    queued = fx.server.queued_bytes(e.client);
    filled = true;
  };
  with_socket(fx, [&](websocket::stream<beast::tcp_stream>& ws) {
    while (!filled) {
      std::this_thread::yield();  // reads nothing until the server has filled its queue
    }
    beast::get_lowest_layer(ws).close();
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(accepted, Server::kMaxQueuedBytes / chunk.size());
  EXPECT_LE(queued, Server::kMaxQueuedBytes);
  EXPECT_EQ(fx.get("/").result(), http::status::ok);
}

TEST(WebServer, OversizedRequestHeadersAreRefused) {
  Fixture fx;
  http::response<http::string_body> res;
  fx.with_client([&] {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(fx.server.port())));
    http::request<http::string_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, fx.host());
    req.set("X-Filler", std::string(Server::kMaxRequestHeader * 2, 'a'));
    beast::error_code ec;
    http::write(stream, req, ec);
    beast::flat_buffer buffer;
    http::read(stream, buffer, res, ec);
  });
  EXPECT_EQ(res.result(), http::status::payload_too_large);
}

TEST(WebServer, ReadsListenAddressesAndNamesWhatIsWrong) {
  const std::tuple<const char*, const char*, int> good[] = {
      {"8080", "127.0.0.1", 8080},       {"0", "127.0.0.1", 0},
      {"localhost:80", "127.0.0.1", 80}, {"0.0.0.0:9000", "0.0.0.0", 9000},
      {"[::1]:8080", "::1", 8080},       {"192.168.1.5:65535", "192.168.1.5", 65535},
  };
  for (const auto& [text, address, port] : good) {
    std::string error;
    const auto a = parse_listen_address(text, error);
    ASSERT_TRUE(a) << text << ": " << error;
    EXPECT_EQ(a->address, address);
    EXPECT_EQ(a->port, port);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"", "the port must be a number"},
      {"65536", "the port must be a number"},
      {"80x", "the port must be a number"},
      {"host:", "is not an IP address"},
      {"example.com:80", "is not an IP address"},
      {"::1:80", "in brackets"},
      {":80", "is not an IP address"},
      {"-1", "the port must be a number"},
  };
  for (const auto& [text, why] : bad) {
    std::string error;
    EXPECT_FALSE(parse_listen_address(text, error)) << text;
    EXPECT_NE(error.find(why), std::string::npos) << text << ": " << error;
    EXPECT_NE(error.find(std::string("'") + text + "'"), std::string::npos) << error;
  }
}

TEST(WebServer, SaysWhyItCannotListen) {
  Fixture fx;
  try {
    Server second(ListenAddress{"127.0.0.1", fx.server.port()}, nullptr, nullptr);
    FAIL() << "listened twice on one port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot serve the web page on 127.0.0.1:" +
                                         std::to_string(fx.server.port())),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace sim::web
