#include "gdb/session.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gdb/packet.hpp"
#include "gdb/test/fake_target.hpp"

namespace sim::gdb {
namespace {

using Replies = std::vector<std::string>;
using namespace std::string_literals;

class GdbSession : public ::testing::Test {
 protected:
  // The single reply to a packet.
  std::string ask(std::string_view packet) {
    const Replies replies = session.handle(packet);
    EXPECT_EQ(replies.size(), 1u) << "for " << packet;
    return replies.empty() ? std::string("<none>") : replies.back();
  }

  FakeTarget target;
  Session session{target};
};

TEST_F(GdbSession, AnnouncesWhatItSupports) {
  const std::string reply = ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386");
  EXPECT_NE(reply.find("PacketSize=4000"), std::string::npos);
  EXPECT_NE(reply.find("qXfer:features:read+"), std::string::npos);
  EXPECT_NE(reply.find("QStartNoAckMode+"), std::string::npos);
  EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S");
  EXPECT_EQ(ask("qAttached"), "1");
  EXPECT_EQ(ask("?"), "S05");
  EXPECT_FALSE(session.no_ack());
  EXPECT_EQ(ask("QStartNoAckMode"), "OK");
  EXPECT_TRUE(session.no_ack());
}

TEST_F(GdbSession, ServesTheTargetDescriptionInPieces) {
  const std::string xml(target_xml());
  EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
  EXPECT_NE(xml.find("name=\"xpsr\""), std::string::npos);
  std::string read;
  for (std::size_t offset = 0;;) {
    char packet[80];
    std::snprintf(packet, sizeof packet, "qXfer:features:read:target.xml:%zx,64", offset);
    const std::string reply = ask(packet);
    ASSERT_FALSE(reply.empty());
    ASSERT_TRUE(reply[0] == 'm' || reply[0] == 'l') << reply;
    std::string part;
    ASSERT_TRUE(unescape(reply.substr(1), part));
    read += part;
    offset += part.size();
    if (reply[0] == 'l') {
      break;
    }
    ASSERT_EQ(part.size(), 0x64u);
  }
  EXPECT_EQ(read, xml);
  EXPECT_EQ(ask("qXfer:features:read:other.xml:0,100"), "E00");
  EXPECT_EQ(ask("qXfer:features:read:target.xml:zz"), "E01");
}

TEST_F(GdbSession, ReadsAndWritesRegistersInTargetByteOrder) {
  for (unsigned n = 0; n < kRegisterCount; ++n) {
    target.regs[n] = 0x11111111u * (n % 15) + n;
  }
  const std::string all = ask("g");
  ASSERT_EQ(all.size(), kRegisterCount * 8);
  EXPECT_EQ(all.substr(15 * 8, 8), reg_hex(target.regs[15]));
  EXPECT_EQ(ask("p10"), reg_hex(target.regs[16]));  // xpsr is register 16

  EXPECT_EQ(ask("Pf=01020000"), "OK");
  EXPECT_EQ(target.regs[15], 0x0201u);

  std::string g = "G";
  for (unsigned n = 0; n < kRegisterCount; ++n) {
    g += reg_hex(0xA0000000u + n);
  }
  EXPECT_EQ(ask(g), "OK");
  EXPECT_EQ(target.regs[13], 0xA000000Du);
  EXPECT_EQ(target.regs[16], 0xA0000010u);
}

TEST_F(GdbSession, RejectsMalformedRegisterPacketsWithoutChangingAnything) {
  target.regs[0] = 7;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"p11", "E03"},           // no register 17
      {"p", "E01"},             // no number
      {"pxyz", "E01"},          // not hex
      {"P0=1234", "E01"},       // value too short
      {"P0", "E01"},            // no value
      {"P11=00000000", "E03"},  // no register 17
      {"G00", "E01"},           // too short
      {"G" + std::string(kRegisterCount * 8 - 1, '0') + "z", "E01"},
  };
  for (const auto& [packet, reply] : cases) {
    EXPECT_EQ(ask(packet), reply) << packet;
  }
  EXPECT_EQ(target.regs[0], 7u);
}

TEST_F(GdbSession, ReadsAndWritesMemoryAsHexAndAsBinary) {
  EXPECT_EQ(ask("M20000010,4:deadbeef"), "OK");
  EXPECT_EQ(ask("m20000010,4"), "deadbeef");
  // X carries raw bytes; the reader has already resolved escapes.
  EXPECT_EQ(ask("X20000020,3:#\x00}"s), "OK");
  EXPECT_EQ(target.ram[0x20], '#');
  EXPECT_EQ(target.ram[0x21], 0);
  EXPECT_EQ(target.ram[0x22], '}');
  // gdb probes X support with an empty write.
  EXPECT_EQ(ask("X20000000,0:"), "OK");
}

TEST_F(GdbSession, AnswersErrorsForMemoryItCannotReachOrPacketsItCannotParse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"m0,4", "E02"},                // not mapped in the fake
      {"m200000fe,4", "E02"},         // runs past the end
      {"m20000000", "E01"},           // no length
      {"m,4", "E01"},                 // no address
      {"m20000000,100000", "E01"},    // longer than a packet carries
      {"m123456789,4", "E01"},        // address wider than 32 bits
      {"M20000000,2:abcd00", "E01"},  // length and data disagree
      {"M20000000,2:abzz", "E01"},    // not hex
      {"M20000000,2", "E01"},         // no data
      {"X20000000,4:ab", "E01"},      // length and data disagree
      {"M0,1:00", "E02"},             // not mapped
  };
  for (const auto& [packet, reply] : cases) {
    EXPECT_EQ(ask(packet), reply) << packet;
  }
}

TEST_F(GdbSession, ServesEveryReadWhoseReplyFitsTheAnnouncedPacketSize) {
  std::vector<std::string> told;
  Session logged(target, [&](const std::string& line) { told.push_back(line); });
  const std::string supported = logged.handle("qSupported:swbreak+").at(0);
  const std::size_t at = supported.find("PacketSize=");
  ASSERT_NE(at, std::string::npos) << supported;
  const auto packet_size = parse_hex_number(
      std::string_view(supported).substr(at + 11, supported.find(';', at) - at - 11));
  ASSERT_TRUE(packet_size.has_value()) << supported;
  for (std::size_t i = 0; i < target.flash.size(); ++i) {
    target.flash[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  }

  // gdb reads half the packet size at a time: its reply fills the packet exactly.
  const std::size_t largest = *packet_size / 2;
  char packet[40];
  std::snprintf(packet, sizeof packet, "m%x,%zx", FakeTarget::kFlashBase, largest);
  const std::string reply = logged.handle(packet).at(0);
  EXPECT_EQ(reply.size(), *packet_size);
  EXPECT_TRUE(reply == to_hex(std::span<const std::uint8_t>(target.flash.data(), largest)))
      << "the reply is not the flash's first " << largest << " bytes";
  EXPECT_TRUE(told.empty());

  // One byte more does not fit: refused, and the log says why.
  std::snprintf(packet, sizeof packet, "m%x,%zx", FakeTarget::kFlashBase, largest + 1);
  EXPECT_EQ(logged.handle(packet).at(0), "E01");
  ASSERT_EQ(told.size(), 1u);
  for (const char* part :
       {"m10000000,2001", "8193 bytes", "16386 hex digits", "packet size is 16384", "8192"}) {
    EXPECT_NE(told[0].find(part), std::string::npos) << part << " in " << told[0];
  }
}

TEST_F(GdbSession, TakesWritesThatFillAWholePacket) {
  // The longest M and X packets the reader takes (M: two digits a byte, one character short).
  const std::string m_head = "M10000000,1ff8:";
  const std::string m_data(2 * 0x1ff8, 'a');
  ASSERT_EQ(m_head.size() + m_data.size(), PacketReader::kMaxPayload - 1);
  EXPECT_EQ(ask(m_head + m_data), "OK");
  EXPECT_EQ(target.flash[0x1ff7], 0xaa);

  const std::string x_head = "X10000100,3ff1:";
  std::string x_data(PacketReader::kMaxPayload - x_head.size(), '\0');
  ASSERT_EQ(x_data.size(), 0x3ff1u);
  for (std::size_t i = 0; i < x_data.size(); ++i) {
    x_data[i] = static_cast<char>(i % 251);
  }
  EXPECT_EQ(ask(x_head + x_data), "OK");
  EXPECT_EQ(target.flash[0x100 + 0x3ff0], 0x3ff0 % 251);
  // The stated length still has to match the data.
  EXPECT_EQ(ask("X10000000,4000:" + x_data), "E01");
}

TEST_F(GdbSession, InsertsAndRemovesBreakAndWatchpoints) {
  EXPECT_EQ(ask("Z0,1a4,2"), "OK");
  EXPECT_EQ(ask("Z2,20000010,4"), "OK");
  EXPECT_EQ(ask("Z3,20000014,1"), "OK");
  EXPECT_EQ(ask("Z4,20000018,2;X1,0"), "OK");  // a condition list is ignored
  EXPECT_EQ(target.points.size(), 4u);
  EXPECT_TRUE(target.points.count({DebugTarget::Point::kWrite, 0x20000010, 4}));
  EXPECT_TRUE(target.points.count({DebugTarget::Point::kAccess, 0x20000018, 2}));
  EXPECT_EQ(ask("z0,1a4,2"), "OK");
  EXPECT_EQ(ask("z0,1a4,2"), "E03");  // already gone
  EXPECT_EQ(ask("Z9,1a4,2"), "");     // unknown kind: not supported
  EXPECT_EQ(ask("Z0,1a4"), "E01");
  EXPECT_EQ(ask("Z0,1a4,0"), "E01");
  EXPECT_EQ(ask("Z0"), "E01");
  EXPECT_EQ(target.points.size(), 3u);
}

TEST_F(GdbSession, TakesBreakpointsAtTheAddressWithTheThumbBitCleared) {
  // gdb may insert at a Thumb function's odd address and remove at the even one, or the reverse.
  EXPECT_EQ(ask("Z0,20000f01,2"), "OK");
  EXPECT_TRUE(target.points.count({DebugTarget::Point::kSoftware, 0x20000f00, 2}));
  EXPECT_EQ(ask("z0,20000f00,2"), "OK");
  EXPECT_EQ(ask("Z1,1a5,2"), "OK");
  EXPECT_EQ(ask("z1,1a5,2"), "OK");
  EXPECT_TRUE(target.points.empty());
  // Watchpoints watch bytes: an odd address stays as it is.
  EXPECT_EQ(ask("Z2,20000011,1"), "OK");
  EXPECT_TRUE(target.points.count({DebugTarget::Point::kWrite, 0x20000011, 1}));
  EXPECT_EQ(ask("z2,20000010,1"), "E03");
}

TEST_F(GdbSession, KeepsAtMostItsStatedNumberOfPointsAndRefusesWhatTheTargetCannotHold) {
  std::vector<std::string> told;
  Session logged(target, [&](const std::string& line) { told.push_back(line); });
  const auto reply = [&](const std::string& packet) { return logged.handle(packet).at(0); };
  char packet[40];
  for (std::size_t i = 0; i < Session::kMaxBreakpoints; ++i) {
    std::snprintf(packet, sizeof packet, "Z0,%zx,2", 0x100 + 2 * i);
    ASSERT_EQ(reply(packet), "OK") << packet;
  }
  EXPECT_EQ(reply("Z0,100,2"), "OK");  // the same point again takes no room
  EXPECT_EQ(reply("Z1,4000,2"), "E04");
  for (std::size_t i = 0; i < Session::kMaxWatchpoints; ++i) {
    std::snprintf(packet, sizeof packet, "Z2,%zx,4", FakeTarget::kRamBase + 4 * i);
    ASSERT_EQ(reply(packet), "OK") << packet;
  }
  EXPECT_EQ(reply("Z4,200000f0,4"), "E04");
  EXPECT_EQ(target.points.size(), Session::kMaxBreakpoints + Session::kMaxWatchpoints);
  EXPECT_EQ(reply("z0,100,2"), "OK");
  EXPECT_EQ(reply("Z0,4000,2"), "OK");  // room again
  ASSERT_FALSE(told.empty());
  EXPECT_NE(told[0].find("the stub keeps 64"), std::string::npos) << told[0];

  // An address the target has nothing at: an error reply, and the target's reason in the log.
  told.clear();
  Session fresh(target, [&](const std::string& line) { told.push_back(line); });
  EXPECT_EQ(fresh.handle("Z2,10,4").at(0), "E02");
  EXPECT_EQ(fresh.handle("Z2,10,4").at(0), "E02");
  ASSERT_EQ(told.size(), 1u);  // each reason once
  EXPECT_NE(told[0].find("nothing to watch"), std::string::npos) << told[0];
}

TEST_F(GdbSession, EndingRemovesEveryPointTheDebuggerSetWhateverTheTargetIsDoing) {
  target.points.insert({DebugTarget::Point::kSoftware, 0x300, 2});  // not this debugger's
  ask("Z0,1a5,2");
  ask("Z1,1b0,2");
  ask("Z2,20000010,4");
  session.handle("c");
  ASSERT_TRUE(session.running());
  EXPECT_EQ(session.end(), "2 breakpoints and 1 watchpoint");
  EXPECT_EQ(target.points.size(), 1u);
  EXPECT_TRUE(target.points.count({DebugTarget::Point::kSoftware, 0x300, 2}));
  EXPECT_EQ(session.end(), "");
}

TEST_F(GdbSession, StepsAtOnceAndContinuesUntilTheRunnerReportsAStop) {
  target.regs[kPcRegister] = 0x100;
  EXPECT_EQ(ask("s"), "S05");
  EXPECT_EQ(target.regs[kPcRegister], 0x102u);
  EXPECT_EQ(ask("vCont;s:1;c"), "S05");
  EXPECT_EQ(target.steps, 2);

  EXPECT_TRUE(session.handle("c").empty());
  EXPECT_TRUE(session.running());
  EXPECT_EQ(session.stopped(StopEvent{
                StopEvent::Reason::kWatchpoint, 0x20000010, StopEvent::Watch::kWrite, {}}),
            "T05watch:20000010;");
  EXPECT_FALSE(session.running());
  EXPECT_EQ(ask("?"), "T05watch:20000010;");

  EXPECT_TRUE(session.handle("vCont;c").empty());
  EXPECT_EQ(session.stopped(StopEvent{StopEvent::Reason::kInterrupt, 0, {}, {}}), "S02");
  // Continue at an address sets the pc first.
  EXPECT_TRUE(session.handle("c200").empty());
  EXPECT_EQ(target.regs[kPcRegister], 0x200u);
  session.stopped(StopEvent{StopEvent::Reason::kBreakpoint, 0, {}, {}});
  EXPECT_EQ(ask("cxyz"), "E01");
  EXPECT_FALSE(session.running());
  EXPECT_EQ(ask("vCont;q"), "E01");
}

TEST_F(GdbSession, AnInterruptWhileHaltedStopsTheNextResumeAtOnceWithSigint) {
  // gdb steps a range one instruction at a time and reads registers and memory in between; a
  // Ctrl-C sent meanwhile reaches a halted target and must stop the next step.
  target.regs[kPcRegister] = 0x100;
  EXPECT_EQ(ask("vCont;s:1"), "S05");
  EXPECT_EQ(session.interrupt(), std::nullopt);
  EXPECT_EQ(ask("m20000000,4"), "00000000");
  EXPECT_EQ(ask("g").size(), kRegisterCount * 8);
  EXPECT_EQ(ask("Z0,1a4,2"), "OK");
  EXPECT_EQ(ask("vCont;s:1"), "S02");
  EXPECT_EQ(target.steps, 1);  // stopped before running anything
  EXPECT_EQ(ask("?"), "S02");
  // Once only: the step after it steps.
  EXPECT_EQ(ask("s"), "S05");
  EXPECT_EQ(target.steps, 2);

  // A continue stops just the same, without running.
  session.interrupt();
  EXPECT_EQ(session.handle("vCont;c"), Replies{"S02"});
  EXPECT_FALSE(session.running());
  // An interrupt of a running target stops it and leaves nothing behind for the next resume.
  EXPECT_TRUE(session.handle("c").empty());
  EXPECT_EQ(session.interrupt(), std::optional<std::string>("S02"));
  EXPECT_FALSE(session.running());
  EXPECT_TRUE(session.handle("c").empty());
  EXPECT_TRUE(session.running());
}

TEST_F(GdbSession, ReportsBreakpointsAsSoftwareBreaksWhenTheDebuggerKnowsThem) {
  session.handle("c");
  EXPECT_EQ(session.stopped(StopEvent{StopEvent::Reason::kBreakpoint, 0, {}, {}}), "S05");
  ask("qSupported:swbreak+;hwbreak+");
  session.handle("c");
  EXPECT_EQ(session.stopped(StopEvent{StopEvent::Reason::kBreakpoint, 0, {}, {}}), "T05swbreak:;");
  session.handle("c");
  EXPECT_EQ(session.stopped(StopEvent{StopEvent::Reason::kFault, 0, {}, "lockup"}), "S0b");
}

TEST_F(GdbSession, RunsMonitorCommandsWithConsoleOutput) {
  Replies replies = session.handle("qRcmd," + to_hex("reset"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0][0], 'O');
  EXPECT_EQ(replies[1], "OK");
  EXPECT_EQ(target.resets, 1);

  replies = session.handle("qRcmd," + to_hex("frobnicate"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], "E01");
  std::string text;
  ASSERT_TRUE(from_hex(replies[0].substr(1), text));
  EXPECT_NE(text.find("unknown monitor command 'frobnicate'"), std::string::npos);
  EXPECT_EQ(ask("qRcmd,zz"), "E01");
}

TEST_F(GdbSession, MonitorHelpListsTheCommandsAndMonitorTimeTimesCodeBetweenTwoStops) {
  const auto monitor = [&](const std::string& command) {
    const Replies replies = session.handle("qRcmd," + to_hex(command));
    EXPECT_EQ(replies.size(), 2u);
    std::string text;
    EXPECT_TRUE(replies.size() == 2 && from_hex(replies[0].substr(1), text));
    return text;
  };
  const std::string help = monitor("help");
  for (const char* line : {"monitor help", "monitor reset", "monitor time", "64 breakpoints",
                           "16 watchpoints", "receive FIFO"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line << " in\n" << help;
  }
  target.cycle_count = 2'500'000;  // 2.5 s at the fake's 1 MHz
  EXPECT_EQ(monitor("time"), "t=2.500000000 s of virtual time, cycle 2500000 (1 MHz)\n");
  target.cycle_count += 1234;
  EXPECT_EQ(monitor("time"),
            "t=2.501234000 s of virtual time, cycle 2501234 (1 MHz); 1234 cycles (1234.000 us) "
            "since the last 'monitor time'\n");
  target.cycle_count = 10;
  EXPECT_NE(monitor("time").find("reset since the last"), std::string::npos);
}

// A monitor word's console text and final reply.
struct Monitored {
  std::string text;
  std::string reply;
};

class GdbMonitor : public GdbSession {
 protected:
  Monitored monitor(const std::string& command) {
    const Replies replies = session.handle("qRcmd," + to_hex(command));
    Monitored m;
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
      std::string part;
      EXPECT_EQ(replies[i][0], 'O') << command;
      EXPECT_TRUE(from_hex(replies[i].substr(1), part)) << command;
      m.text += part;
    }
    m.reply = replies.empty() ? "<none>" : replies.back();
    return m;
  }
};

TEST_F(GdbMonitor, RefusesMalformedWordsWithTheirReasonAndAnErrorReply) {
  // A failed word answers E01 after its reason, so that gdb reports it and a script stops.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"frobnicate", "unknown monitor command 'frobnicate'"},
      {"reset sideways", "unknown mode 'sideways'"},
      {"turn", "expected 'turn KNOB DETENTS'"},
      {"turn 1", "expected 'turn KNOB DETENTS'"},
      {"turn x 1", "expected 'turn KNOB DETENTS'"},
      {"turn 1 2 3", "expected 'turn KNOB DETENTS'"},
      {"turn 3 1", "knob 3 is out of range 0 to 2"},
      {"turn -1 1", "knob -1 is out of range"},
      {"turn 0 0", "detents 0 is out of range"},
      {"turn 0 1001", "detents 1001 is out of range"},
      {"send hello", "expected a text in double quotes"},
      {"send \"hello", "expected a text in double quotes"},
      {"send \"a\" b\"", "expected a text in double quotes"},
      {"send \"ab\\\"", "expected a text in double quotes"},  // the last quote is escaped
      {"send \"\"", "the text is empty"},
      {"send \"\\x4\"", "\\x"},
      {"send \"" + std::string(1025, 'a') + "\"", "1025 bytes is more than the 1024"},
      {"resume zz", "bad address 'zz'"},
      {"snapshot", "expected 'snapshot save|restore|drop NAME'"},
      {"snapshot save", "bad name ''"},
      {"snapshot save a/b", "bad name 'a/b'"},
      {"snapshot save ../x", "bad name '../x'"},
      {"snapshot save " + std::string(33, 'n'), "bad name"},
      {"snapshot save a b", "expected 'snapshot save|restore|drop NAME'"},
      {"snapshot restore never", "no snapshot named 'never'"},
      {"snapshot drop never", "no snapshot named 'never'"},
      {"screen now", "unknown monitor command"},
  };
  for (const auto& [command, why] : cases) {
    const Monitored m = monitor(command);
    EXPECT_EQ(m.reply, "E01") << command;
    EXPECT_NE(m.text.find(why), std::string::npos) << command << ": " << m.text;
  }
  EXPECT_TRUE(target.turns.empty());
  EXPECT_TRUE(target.sent.empty());
  EXPECT_TRUE(target.order.empty());
  EXPECT_EQ(target.resets, 0);
}

TEST_F(GdbMonitor, TurnsKnobsSendsTextAndShowsTheScreen) {
  EXPECT_EQ(monitor("turn 1 -3").reply, "OK");
  EXPECT_EQ(monitor("turn   2   +2  ").reply, "OK");
  EXPECT_EQ(target.turns, (std::vector<std::pair<int, int>>{{1, -3}, {2, 2}}));
  const Monitored sent = monitor("send \"hi \\\"x\\\"\\r\\x00\"");
  EXPECT_EQ(sent.reply, "OK");
  EXPECT_NE(sent.text.find("8 bytes queued"), std::string::npos) << sent.text;
  EXPECT_EQ(std::string(target.sent.begin(), target.sent.end()), "hi \"x\"\r"s + '\0');
  target.rows = {"Trivane Dial Monitor", "enc:0 v:32768 c:0", "", "row four"};
  target.cycle_count = 1'500'000;
  const Monitored screen = monitor("screen");
  EXPECT_EQ(screen.reply, "OK");
  EXPECT_NE(screen.text.find("|Trivane Dial Monitor|"), std::string::npos) << screen.text;
  EXPECT_NE(screen.text.find("t=1.500000 s"), std::string::npos) << screen.text;
}

TEST_F(GdbMonitor, ResetsHaltedOrRunningAsOpenOcdDoes) {
  target.regs[kPcRegister] = 0x458;
  for (const std::string mode : {"reset", "reset halt", "reset init"}) {
    const Monitored m = monitor(mode);
    EXPECT_EQ(m.reply, "OK") << mode;
    EXPECT_NE(m.text.find("halted at the reset vector"), std::string::npos) << m.text;
    // gdb must be told that its registers are stale.
    EXPECT_NE(m.text.find("register-cache"), std::string::npos) << m.text;
    EXPECT_FALSE(session.free_running());
  }
  EXPECT_EQ(target.resets, 3);
  EXPECT_EQ(monitor("reset run").reply, "OK");
  EXPECT_EQ(target.resets, 4);
  EXPECT_TRUE(session.free_running());
  EXPECT_FALSE(session.running());  // gdb waits for no stop
}

TEST_F(GdbMonitor, ResumeRunsFreeUntilHaltAndAStopOfItsOwnGoesToTheLog) {
  std::vector<std::string> told;
  Session logged(target, [&](const std::string& line) { told.push_back(line); });
  const auto say = [&](const std::string& command) {
    const Replies r = logged.handle("qRcmd," + to_hex(command));
    std::string text;
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
      std::string part;
      from_hex(r[i].substr(1), part);
      text += part;
    }
    return std::make_pair(text, r.back());
  };
  target.regs[kPcRegister] = 0x100;
  EXPECT_EQ(say("resume 0x200").second, "OK");
  EXPECT_EQ(target.regs[kPcRegister], 0x200u);
  EXPECT_TRUE(logged.free_running());
  EXPECT_FALSE(logged.running());
  target.regs[kPcRegister] = 0x2a0;
  const auto [halted, ok] = say("halt");
  EXPECT_EQ(ok, "OK");
  EXPECT_NE(halted.find("halted at pc 0x000002a0"), std::string::npos) << halted;
  EXPECT_FALSE(logged.free_running());
  EXPECT_EQ(logged.handle("?"), Replies{"S02"});

  // A breakpoint hit while running free halts the board; the log and the next halt tell of it.
  say("resume");
  logged.stopped_free(StopEvent{StopEvent::Reason::kBreakpoint, 0x2a0, {}, {}});
  EXPECT_FALSE(logged.free_running());
  ASSERT_FALSE(told.empty());
  EXPECT_NE(told.back().find("stopped at a breakpoint, pc 0x000002a0"), std::string::npos)
      << told.back();
  EXPECT_NE(say("halt").first.find("had stopped by itself at a breakpoint"), std::string::npos);
  EXPECT_NE(say("halt").first.find("is halted"), std::string::npos);

  // A step or continue of the debugger takes the board back from running free.
  say("resume");
  EXPECT_EQ(logged.handle("s"), Replies{"S05"});
  EXPECT_FALSE(logged.free_running());
  say("resume");
  EXPECT_TRUE(logged.handle("c").empty());
  EXPECT_FALSE(logged.free_running());
  EXPECT_TRUE(logged.running());
}

TEST_F(GdbMonitor, KeepsABoundedNumberOfNamedSnapshotsAndRestoresThem) {
  target.regs[0] = 11;
  target.ram[4] = 0x44;
  EXPECT_EQ(monitor("snapshot save before-turn").reply, "OK");
  target.regs[0] = 22;
  target.ram[4] = 0x55;
  const Monitored restored = monitor("snapshot restore before-turn");
  EXPECT_EQ(restored.reply, "OK");
  EXPECT_NE(restored.text.find("register-cache"), std::string::npos) << restored.text;
  EXPECT_EQ(target.regs[0], 11u);
  EXPECT_EQ(target.ram[4], 0x44);

  // Names up to the limit; the same name again replaces its snapshot and takes no room.
  for (std::size_t i = 1; i < Session::kMaxSnapshots; ++i) {
    EXPECT_EQ(monitor("snapshot save s" + std::to_string(i)).reply, "OK") << i;
  }
  const Monitored full = monitor("snapshot save one.more");
  EXPECT_EQ(full.reply, "E01");
  EXPECT_NE(full.text.find("8 snapshots are kept already"), std::string::npos) << full.text;
  target.regs[0] = 33;
  const Monitored again = monitor("snapshot save before-turn");
  EXPECT_EQ(again.reply, "OK");
  EXPECT_NE(again.text.find("replacing"), std::string::npos) << again.text;
  EXPECT_EQ(target.order.size(), Session::kMaxSnapshots);
  EXPECT_EQ(monitor("snapshot drop s3").reply, "OK");
  EXPECT_EQ(monitor("snapshot save one.more").reply, "OK");
  const Monitored list = monitor("snapshot list");
  EXPECT_NE(list.text.find("8 of 8 kept: before-turn, s1, s2, s4"), std::string::npos) << list.text;
  target.regs[0] = 0;
  monitor("snapshot restore before-turn");
  EXPECT_EQ(target.regs[0], 33u);
}

TEST_F(GdbSession, TellsTheLogWhyAMemoryAccessWasRefused) {
  std::vector<std::string> told;
  Session logged(target, [&](const std::string& line) { told.push_back(line); });
  EXPECT_EQ(logged.handle("m10,4").at(0), "E02");
  EXPECT_EQ(logged.handle("m10,4").at(0), "E02");
  EXPECT_EQ(logged.handle("M10,1:00").at(0), "E02");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "gdb: refused: no memory at 16");
}

TEST_F(GdbSession, AnswersUnknownPacketsEmptyAndEndsOnDetachOrKill) {
  EXPECT_EQ(ask("vMustReplyEmpty"), "");
  EXPECT_EQ(ask("qTStatus"), "");
  EXPECT_EQ(ask("!"), "");
  EXPECT_EQ(ask(""), "");
  EXPECT_EQ(ask("Hg0"), "OK");
  EXPECT_EQ(ask("D"), "OK");
  EXPECT_TRUE(session.detached());
  EXPECT_TRUE(session.running());
  EXPECT_TRUE(session.handle("k").empty());
  EXPECT_TRUE(session.killed());
}

TEST_F(GdbSession, AnswersRandomPacketsWithRepliesThatFitAPacket) {
  // Known commands with random arguments. Each reply must fit a packet, and no register outside
  // the 17 may reach the target (the fake's registers throw on that); run under the sanitizers
  // this also shows that no argument is read out of bounds.
  std::mt19937 rng(20240601);
  const std::string alphabet = "0123456789abcdefABCDEF,:;=?$#*}xyzgGpPmMXcsZ \x03\x7f\xff";
  const std::vector<std::string> prefixes = {"",
                                             "m",
                                             "M",
                                             "X",
                                             "p",
                                             "P",
                                             "G",
                                             "Z0,",
                                             "z2,",
                                             "Z4",
                                             "c",
                                             "s",
                                             "S",
                                             "C",
                                             "vCont",
                                             "vCont;",
                                             "qRcmd,",
                                             "qSupported:",
                                             "qXfer:features:read:target.xml:",
                                             "qXfer:features:read:",
                                             "m2000",
                                             "M20000000,"};
  for (int i = 0; i < 20000; ++i) {
    std::string packet = prefixes[rng() % prefixes.size()];
    for (unsigned n = rng() % 24; n > 0; --n) {
      packet.push_back(alphabet[rng() % alphabet.size()]);
    }
    Session fresh(target);
    for (const std::string& reply : fresh.handle(packet)) {
      EXPECT_LE(frame(reply).size(), PacketReader::kMaxPayload) << packet;
    }
  }
}

}  // namespace
}  // namespace sim::gdb
