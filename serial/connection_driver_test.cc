#include "serial/connection_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "serial/line_test_support.h"

namespace zk {
namespace {

using namespace std::string_literals;
using testing::CommandStorm;
using testing::ElapsedMs;
using testing::Pattern;
using testing::PtyPair;
using testing::ReadFor;
using testing::SameTermios;
using testing::SocketPair;
using testing::TcpPair;
using testing::WaitReadable;
using testing::WriteAll;

std::string Received(SerialDriver& driver, size_t n, int timeout_ms = 2000) {
  std::string got;
  auto start = std::chrono::steady_clock::now();
  while (got.size() < n && ElapsedMs(start) < timeout_ms) {
    if (!driver.DataWaiting()) {
      WaitReadable(driver.InputFd(), 50);
      continue;
    }
    got.push_back(static_cast<char>(driver.ReadByte()));
  }
  return got;
}

std::unique_ptr<ConnectionDriver> OpenOn(int in, int out, bool telnet = false,
                                         int send_timeout_ms = 300, int flow = 2) {
  LineSettings settings;
  settings.connection_in = in;
  settings.connection_out = out;
  settings.telnet = telnet;
  settings.send_timeout_ms = send_timeout_ms;
  auto driver = std::make_unique<ConnectionDriver>(settings);
  int irq = 0;
  driver->Open(1, irq, 0, 0, 0, flow);
  return driver;
}

std::string AllBytes() {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  return all;
}

// The BBS's telnet socket, the caller on the peer end.
class ConnectionOnSocket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(line_.door, 0); }
  SocketPair line_;
};

TEST_F(ConnectionOnSocket, CarriesEveryByteValueBothWays) {
  auto door = OpenOn(line_.door, line_.door);
  ASSERT_FALSE(door->CarrierLost());
  door->Send(AllBytes(), 1);
  EXPECT_EQ(ReadFor(line_.peer, 256), AllBytes());  // not telnet: 255 goes out once
  ASSERT_TRUE(WriteAll(line_.peer, AllBytes()));
  EXPECT_EQ(Received(*door, 256), AllBytes());
  EXPECT_FALSE(door->DataWaiting());
}

TEST_F(ConnectionOnSocket, TelnetCommandsNeverReachTheDoor) {
  auto door = OpenOn(line_.door, line_.door, true);
  std::string wire = "\xff\xfd\x01\xff\xfb\x03"s + "ab" + "\xff\xfa\x18\x00VT100\xff\xf0"s +
                     "c\xff\xff" + "d\r\0"s + "e\r\n" + "\xff\xf6" + "f";
  ASSERT_TRUE(WriteAll(line_.peer, wire));
  EXPECT_EQ(Received(*door, 9),
            "abc\xff"
            "d\re\rf");
  EXPECT_FALSE(door->DataWaiting());

  door->Send("x\xffy\xff", 1);
  EXPECT_EQ(ReadFor(line_.peer, 6), "x\xff\xffy\xff\xff");
}

TEST_F(ConnectionOnSocket, TelnetInputCutAcrossReadsIsStillFiltered) {
  auto door = OpenOn(line_.door, line_.door, true);
  ASSERT_TRUE(WriteAll(line_.peer, "a\xff"));
  EXPECT_EQ(Received(*door, 1), "a");
  ASSERT_TRUE(WriteAll(line_.peer, "\xfb"));
  ASSERT_TRUE(WriteAll(line_.peer, "\x01z\r"));
  EXPECT_EQ(Received(*door, 2), "z\r");
  ASSERT_TRUE(WriteAll(line_.peer, "\nq"s));
  EXPECT_EQ(Received(*door, 1), "q");
}

TEST_F(ConnectionOnSocket, PeerClosingIsALostCarrier) {
  auto door = OpenOn(line_.door, line_.door);
  line_.ClosePeer();
  EXPECT_TRUE(door->CarrierLost());
  // A write to the closed socket must not raise SIGPIPE (it would end the test).
  auto start = std::chrono::steady_clock::now();
  door->Send(Pattern(300000), 0);
  door->Send("again", 1);
  EXPECT_LT(ElapsedMs(start), 250);
  EXPECT_FALSE(door->DataWaiting());
}

TEST_F(ConnectionOnSocket, EndOfStreamFoundByReadingIsALostCarrier) {
  auto door = OpenOn(line_.door, line_.door);
  ASSERT_TRUE(WriteAll(line_.peer, "bye"));
  shutdown(line_.peer, SHUT_WR);
  EXPECT_EQ(Received(*door, 3), "bye");
  EXPECT_TRUE(door->CarrierLost());
}

TEST_F(ConnectionOnSocket, DtrOffClosesTheConnectionForThePeer) {
  auto door = OpenOn(line_.door, line_.door);
  ASSERT_TRUE(WriteAll(line_.peer, "typed"));
  ASSERT_TRUE(WaitReadable(line_.door, 1000));
  door->SetDtr(false);
  ASSERT_TRUE(WaitReadable(line_.peer, 1000));
  char c;
  EXPECT_EQ(read(line_.peer, &c, 1), 0);  // the caller sees the hang-up
  EXPECT_TRUE(door->CarrierLost());
  EXPECT_FALSE(door->DataWaiting());
  door->SetDtr(true);  // nothing to raise on a connection
  EXPECT_TRUE(door->CarrierLost());
  door->Send("gone", 1);
  door->Close();
}

TEST_F(ConnectionOnSocket, CloseHandsTheConnectionBackUntouched) {
  int flags = fcntl(line_.door, F_GETFL);
  auto door = OpenOn(line_.door, line_.door);
  door->Send("bye", 1);
  door->Close();
  EXPECT_EQ(fcntl(line_.door, F_GETFL), flags);  // still open, still blocking
  EXPECT_EQ(ReadFor(line_.peer, 3), "bye");
  EXPECT_FALSE(WaitReadable(line_.peer, 0));  // no end of stream for the BBS's line
  ASSERT_TRUE(WriteAll(line_.door, "BBS"));
  EXPECT_EQ(ReadFor(line_.peer, 3), "BBS");
}

TEST_F(ConnectionOnSocket, FloodArrivesCompleteAndInOrderAtASlowReader) {
  auto door = OpenOn(line_.door, line_.door, true, 10000);
  std::string flood = Pattern(1 << 20);
  std::string expected;
  TelnetEscape(flood, expected);
  std::string got;
  std::thread reader([&] {
    char buffer[1500];
    while (got.size() < expected.size() && WaitReadable(line_.peer, 5000)) {
      ssize_t r = read(line_.peer, buffer, sizeof buffer);
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
      if (got.size() % (64 * 1024) < 1500)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  door->Send(flood, 1);
  reader.join();
  EXPECT_FALSE(door->CarrierLost());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST(ConnectionOnTcp, ACommandStormNeverHoldsAReadOrTheCarrierCheck) {
  struct Case {
    const char* name;
    std::string opening, command, after, data;
  } cases[] = {
      {"IAC NOP", "", "\xff\xf1"s, "ok", "ok"},
      // A subnegotiation that never ends: nothing is data until its IAC SE.
      {"open subnegotiation", "\xff\xfa\x18"s, "xxxxxxxx", "\xff\xf0ok"s, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair line;
    ASSERT_GE(line.door, 0);
    auto door = OpenOn(line.door, line.door, true);
    CommandStorm storm(line.peer, c.opening, c.command, c.after);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the line is full by now
    auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 10; ++pass) {
      EXPECT_FALSE(door->CarrierLost());
      EXPECT_FALSE(door->DataWaiting());
    }
    // Each check does a bounded share of the work and returns; a generous limit.
    EXPECT_LT(ElapsedMs(start), 5000);
    storm.EndFlood();
    EXPECT_EQ(Received(*door, c.data.size(), 60000), c.data);
  }
}

TEST_F(ConnectionOnSocket, AReaderThatStopsDoesNotHoldTheSender) {
  auto door = OpenOn(line_.door, line_.door);  // 300 ms without progress
  auto start = std::chrono::steady_clock::now();
  door->Send(Pattern(4 << 20), 1);
  EXPECT_LT(ElapsedMs(start), 3000);
  EXPECT_TRUE(door->CarrierLost());
}

TEST_F(ConnectionOnSocket, AReaderThatGoesAwayMidSendEndsTheSend) {
  auto door = OpenOn(line_.door, line_.door, false, 30000);
  std::thread caller([&] {
    ReadFor(line_.peer, 1000, 2000);
    line_.ClosePeer();
  });
  auto start = std::chrono::steady_clock::now();
  door->Send(Pattern(4 << 20), 1);
  caller.join();
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_TRUE(door->CarrierLost());
}

TEST(ConnectionDriver, ADescriptorThatIsNotOpenIsNoLineAndIsNamed) {
  for (int fd : {987, -1}) {
    LineSettings settings;
    settings.connection_in = settings.connection_out = fd;
    ConnectionDriver door(settings);
    int irq = 0;
    std::string failure = door.Open(1, irq, 0, 0, 0, 2);
    EXPECT_EQ(failure, fd < 0 ? "no connection to the caller was handed over"
                              : "cannot use the connection on descriptor 987: Bad file descriptor");
    EXPECT_TRUE(door.CarrierLost()) << fd;
    EXPECT_FALSE(door.DataWaiting());
    door.Send("x", 1);
    door.SetDtr(false);
    door.Close();
  }
}

// Pipes as a BBS's standard input and output: the caller's bytes come in,
// the door's go out, the end of the input or a reader gone from the output
// is the lost carrier, and the pipes go back blocking as they were.
TEST(ConnectionOnPipes, CarryTheSessionAndEndAsALostCarrier) {
  for (bool input_ends : {true, false}) {
    SCOPED_TRACE(input_ends ? "end of input" : "broken output");
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    auto door = OpenOn(in[0], out[1]);
    ASSERT_TRUE(WriteAll(in[1], "hi"));
    EXPECT_EQ(Received(*door, 2), "hi");
    door->Send(AllBytes(), 1);
    EXPECT_EQ(ReadFor(out[0], 256), AllBytes());
    EXPECT_FALSE(door->CarrierLost());
    if (input_ends) {
      close(in[1]);
      EXPECT_TRUE(door->CarrierLost());
    } else {
      close(out[0]);
      door->Send("gone", 1);  // EPIPE, never SIGPIPE: the test would end here
      EXPECT_TRUE(door->CarrierLost());
    }
    door->Close();
    EXPECT_EQ(fcntl(in[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(out[1], F_GETFL) & O_NONBLOCK, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
  }
}

// The BBS's pseudo-terminal on an inherited descriptor; the BBS on the master.
class ConnectionOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty_.slave_path.empty());
    handed_ = pty_.OpenSlave();
    ASSERT_GE(handed_, 0);
    ASSERT_EQ(tcgetattr(handed_, &before_), 0);
  }
  void TearDown() override {
    if (handed_ >= 0) close(handed_);
  }
  termios Now() {
    termios t{};
    tcgetattr(handed_, &t);
    return t;
  }
  PtyPair pty_;
  int handed_ = -1;
  termios before_{};
};

TEST_F(ConnectionOnPty, IsRawWhileOpenAndRestoredExactlyAfter) {
  int flags = fcntl(handed_, F_GETFL);
  auto door = OpenOn(handed_, handed_);
  termios open = Now();
  EXPECT_FALSE(open.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
  EXPECT_FALSE(open.c_iflag & (ICRNL | IXON | ISTRIP));
  EXPECT_FALSE(open.c_oflag & OPOST);
  // The BBS's descriptor itself is not switched to non-blocking.
  EXPECT_EQ(fcntl(handed_, F_GETFL), flags);

  door->Send("line\r\n", 1);
  EXPECT_EQ(ReadFor(pty_.master, 6), "line\r\n");
  ASSERT_TRUE(WriteAll(pty_.master, "\x03q\r\x1a"));
  EXPECT_EQ(Received(*door, 4), "\x03q\r\x1a");
  EXPECT_FALSE(door->CarrierLost());

  door->Close();
  EXPECT_TRUE(SameTermios(Now(), before_));
  EXPECT_EQ(fcntl(handed_, F_GETFL), flags);
}

TEST_F(ConnectionOnPty, XonXoffIsOnlyOnWhenAsked) {
  auto door = OpenOn(handed_, handed_, false, 300, 1);
  EXPECT_EQ(Now().c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  door->Close();
  EXPECT_TRUE(SameTermios(Now(), before_));
}

TEST_F(ConnectionOnPty, TheBbsClosingIsALostCarrier) {
  auto door = OpenOn(handed_, handed_);
  pty_.CloseMaster();
  EXPECT_TRUE(door->CarrierLost());
  door->Send("nobody", 1);
  door->Close();  // a hung-up terminal has no settings left to put back
}

TEST_F(ConnectionOnPty, DtrOffLetsTheBbsSeeTheHangUp) {
  auto door = OpenOn(handed_, handed_);
  door->Send("bye", 1);
  ASSERT_EQ(ReadFor(pty_.master, 3), "bye");
  termios before = before_;
  door->SetDtr(false);
  // No descriptor of the door refers to the terminal any more.
  ASSERT_TRUE(WaitReadable(pty_.master, 1000));
  char c;
  EXPECT_LE(read(pty_.master, &c, 1), 0);
  EXPECT_TRUE(door->CarrierLost());
  struct stat st;
  ASSERT_EQ(fstat(handed_, &st), 0);
  EXPECT_FALSE(isatty(handed_));  // now /dev/null, the number still valid
  door->Close();
  // The terminal's settings were put back before it was let go.
  int again = pty_.OpenSlave();
  if (again >= 0) {
    termios now{};
    tcgetattr(again, &now);
    EXPECT_TRUE(SameTermios(now, before));
    close(again);
  }
}

// A door started by the BBS with the pty as standard input and output.
TEST(ConnectionOnStdio, ChildWithThePtyAsStdioIsRawWhileOpenAndRestoredAfter) {
  PtyPair pty;
  ASSERT_FALSE(pty.slave_path.empty());
  int slave = pty.OpenSlave();
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  int flags = fcntl(slave, F_GETFL);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(slave, 0);
    dup2(slave, 1);
    close(slave);
    close(pty.master);
    LineSettings settings;
    settings.connection_in = 0;
    settings.connection_out = 1;
    ConnectionDriver door(settings);
    int irq = 0;
    door.Open(1, irq, 0, 0, 0, 2);
    door.Send("R", 1);
    // Echo the caller's bytes until 'q'.
    for (bool done = false; !done && !door.CarrierLost();) {
      if (!door.DataWaiting()) {
        WaitReadable(door.InputFd(), 1000);
        continue;
      }
      char c = static_cast<char>(door.ReadByte());
      door.Send(std::string(1, c), 1);
      done = c == 'q';
    }
    door.Close();
    (void)!write(1, "C", 1);
    _exit(0);
  }

  EXPECT_EQ(ReadFor(pty.master, 1), "R");
  termios open{};
  tcgetattr(slave, &open);
  EXPECT_FALSE(open.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(open.c_oflag & OPOST);
  EXPECT_EQ(fcntl(slave, F_GETFL), flags);
  ASSERT_TRUE(WriteAll(pty.master, "a\r\x03q"));
  EXPECT_EQ(ReadFor(pty.master, 4), "a\r\x03q");
  bool ended = ReadFor(pty.master, 1) == "C";
  EXPECT_TRUE(ended);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  termios after{};
  tcgetattr(slave, &after);
  EXPECT_TRUE(SameTermios(after, before));
  close(slave);
}

}  // namespace
}  // namespace zk
