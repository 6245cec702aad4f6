#include "gdb/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "gdb/packet.hpp"
#include "gdb/test/fake_target.hpp"

namespace sim::gdb {
namespace {

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class GdbServer : public ::testing::Test {
 protected:
  void SetUp() override {
    client = connect_to(server.port());
    ASSERT_GE(client, 0);
    pump_until([&] { return server.connected(); });
  }
  void TearDown() override {
    if (client >= 0) {
      close(client);
    }
  }

  // Runs the server and collects what the client receives until `done` holds or 2 s pass.
  template <typename Done>
  void pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      server.service();
      if (client >= 0) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
          char buffer[4096];
          const ssize_t n = recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) {
            closed = true;
            return;
          }
          received.append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }
  void send_text(const std::string& bytes) {
    ASSERT_EQ(send(client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Sends a packet and answers what came back once `expected` bytes have arrived.
  std::string exchange(const std::string& bytes, std::size_t expected) {
    received.clear();
    send_text(bytes);
    pump_until([&] { return received.size() >= expected; });
    return received;
  }

  FakeTarget target;
  std::vector<std::string> log;
  Server server{target, 0, [this](const std::string& line) { log.push_back(line); }};
  int client = -1;
  std::string received;
  bool closed = false;
};

TEST_F(GdbServer, HaltsTheTargetOnConnectAndAcknowledgesEachPacket) {
  EXPECT_GT(server.port(), 0);
  EXPECT_FALSE(server.target_running());
  EXPECT_EQ(exchange(frame("?"), 8), "+" + frame("S05"));
  EXPECT_EQ(exchange(frame("QStartNoAckMode"), 7), "+" + frame("OK"));
  // No acknowledgements from here on.
  EXPECT_EQ(exchange(frame("qAttached"), 5), frame("1"));
}

TEST_F(GdbServer, AsksAgainForAPacketWithABadChecksumAndResendsOnRequest) {
  EXPECT_EQ(exchange("$?#00", 1), "-");
  EXPECT_EQ(exchange(frame("?"), 8), "+" + frame("S05"));
  EXPECT_EQ(exchange("-", 7), frame("S05"));
}

TEST_F(GdbServer, InterruptsARunningTargetAndLetsItRunWhenTheDebuggerLeaves) {
  exchange(frame("c"), 1);
  EXPECT_TRUE(server.target_running());
  EXPECT_EQ(exchange("\x03", 7), frame("S02"));
  EXPECT_FALSE(server.target_running());
  close(client);
  client = -1;
  pump_until([&] { return !server.connected(); });
  EXPECT_FALSE(server.connected());
  EXPECT_TRUE(server.target_running());
}

TEST_F(GdbServer, KeepsAnInterruptThatArrivesBetweenStepsForTheNextStep) {
  EXPECT_EQ(exchange(frame("vCont;s:1"), 8), "+" + frame("S05"));
  // Halted: nothing to answer for the interrupt itself; the step after it stops at once.
  EXPECT_EQ(exchange("\x03" + frame("vCont;s:1"), 8), "+" + frame("S02"));
  EXPECT_EQ(target.steps, 1);
}

TEST_F(GdbServer, SendsTheStopThatTheRunnerReports) {
  exchange(frame("c"), 1);
  received.clear();
  server.report_stop(StopEvent{StopEvent::Reason::kBreakpoint, 0, {}, {}});
  pump_until([&] { return received.size() >= 7; });
  EXPECT_EQ(received, frame("S05"));
}

TEST_F(GdbServer, TellsASecondDebuggerWhyItIsRefusedAndServesTheFirstOn) {
  const int second = connect_to(server.port());
  ASSERT_GE(second, 0);
  pump_until([&] { return !log.empty() && log.back().find("refused") != std::string::npos; });
  // gdb's first packet gets a textual error reply, which gdb prints; then the connection ends.
  const std::string hello = "+" + frame("qSupported:swbreak+");
  ASSERT_EQ(send(second, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    server.service();
    pollfd p{second, POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      char buffer[512];
      const ssize_t n = recv(second, buffer, sizeof buffer, 0);
      ended = n <= 0;
      answer.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
  }
  EXPECT_TRUE(ended);
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(answer.substr(0, 3), "+$E") << answer;
  EXPECT_NE(answer.find("one debugger at a time"), std::string::npos) << answer;
  EXPECT_NE(answer.find("127.0.0.1"), std::string::npos) << answer;
  close(second);
  // The first debugger is still served.
  EXPECT_EQ(exchange(frame("?"), 8), "+" + frame("S05"));
}

TEST_F(GdbServer, AcceptsTheNextDebuggerAtOnceWhenTheFirstHasGone) {
  // The new connection and the end of the old one arrive together, before the server looks.
  for (int i = 0; i < 200; ++i) {
    close(client);
    client = connect_to(server.port());
    ASSERT_GE(client, 0);
    server.service();
    ASSERT_TRUE(server.connected()) << "round " << i;
    for (const std::string& line : log) {
      ASSERT_EQ(line.find("refused"), std::string::npos) << "round " << i << ": " << line;
    }
    EXPECT_EQ(exchange(frame("?"), 8), "+" + frame("S05")) << "round " << i;
  }
}

TEST_F(GdbServer, RemovesEveryPointOfADebuggerThatGoesAndSaysWhatBecomesOfTheTarget) {
  struct Case {
    const char* how;
    const char* expected;  // the end of the log line
  };
  const Case cases[] = {
      {"close",
       "debugger disconnected; removed the 1 breakpoint and 1 watchpoint it had set; "
       "target runs on"},
      {"D",
       "debugger detached; removed the 1 breakpoint and 1 watchpoint it had set; target "
       "runs on"},
      {"halted",
       "debugger disconnected; removed the 1 breakpoint and 1 watchpoint it had set; "
       "the target stays halted: locked up"},
      {"k",
       "debugger killed the target; removed the 1 breakpoint and 1 watchpoint it had set; "
       "the run ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    if (client < 0) {
      client = connect_to(server.port());
      pump_until([&] { return server.connected(); });
    }
    target.halted = std::string(c.how) == "halted" ? "locked up" : "";
    exchange(frame("QStartNoAckMode"), 7);
    EXPECT_EQ(exchange(frame("Z0,1a5,2"), 6), frame("OK"));  // no acknowledgements now
    EXPECT_EQ(exchange(frame("Z2,20000010,4"), 6), frame("OK"));
    // A breakpoint set while the target is stopped there, as with always-inserted breakpoints.
    server.report_stop(StopEvent{StopEvent::Reason::kBreakpoint, 0x1a4, {}, {}});
    ASSERT_EQ(target.points.size(), 2u);
    log.clear();
    if (c.how[0] == 'D' || c.how[0] == 'k') {
      send_text(frame(c.how));
      pump_until([&] { return !server.connected(); });
    }
    close(client);
    client = -1;
    pump_until([&] { return !server.connected(); });
    EXPECT_FALSE(server.connected());
    EXPECT_TRUE(target.points.empty());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::string("gdb: ") + c.expected);
  }
}

TEST_F(GdbServer, EndsTheRunWhenTheDebuggerKillsTheTarget) {
  exchange(frame("k"), 1);
  pump_until([&] { return closed; });
  EXPECT_TRUE(closed);
  EXPECT_TRUE(server.quit_requested());
}

TEST(GdbServerPort, NamesThePortItCannotListenOn) {
  FakeTarget target;
  Server first(target, 0, [](const std::string&) {});
  try {
    Server second(target, first.port(), [](const std::string&) {});
    FAIL() << "a second server on the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.port())),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(Server(target, 70000, [](const std::string&) {}), std::runtime_error);
}

}  // namespace
}  // namespace sim::gdb
