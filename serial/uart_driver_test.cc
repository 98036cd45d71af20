#include "serial/uart_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "serial/line_test_support.h"

namespace zk {
namespace {

using testing::ElapsedMs;
using testing::Pattern;
using testing::PtyPair;
using testing::ReadFor;
using testing::SameTermios;
using testing::WaitReadable;
using testing::WriteAll;

TEST(UartDevicePath, MapsComPortsAndBaseAddresses) {
  std::array<std::string, 4> devices = {"/dev/a", "/dev/b", "/dev/c", "/dev/d"};
  struct Case {
    int port;
    const char* device;
  } cases[] = {
      {1, "/dev/a"},     {2, "/dev/b"},     {3, "/dev/c"},     {4, "/dev/d"}, {0x3F8, "/dev/a"},
      {0x2F8, "/dev/b"}, {0x3E8, "/dev/c"}, {0x2E8, "/dev/d"}, {0, ""},       {5, ""},
      {-1, ""},          {0x2F9, ""},       {0x3F0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UartDevicePath(devices, c.port), c.device) << c.port;
}

// A null-modem cable: the driver opens the slave as COM1, the test is the
// far end on the master.
class UartOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty_.slave_path.empty());
    // Holding the slave open keeps its settings for the comparisons below,
    // as a BBS that keeps its port open does.
    probe_ = pty_.OpenSlave();
    ASSERT_GE(probe_, 0);
    ASSERT_EQ(tcgetattr(probe_, &before_), 0);
    settings_.com_devices[0] = pty_.slave_path;
    settings_.send_timeout_ms = 300;
  }
  void TearDown() override {
    driver_.reset();
    if (probe_ >= 0) close(probe_);
  }

  UartDriver& Open(int flow = 2, int32_t baud = 0, int bits = 0, int parity = 0) {
    driver_ = std::make_unique<UartDriver>(settings_);
    int irq = 0;
    driver_->Open(1, irq, bits, parity, baud, flow);
    return *driver_;
  }
  termios Now() {
    termios t{};
    tcgetattr(probe_, &t);
    return t;
  }
  // Everything the driver has received, once the far end's bytes are in.
  std::string Received(UartDriver& driver, size_t n) {
    std::string got;
    auto start = std::chrono::steady_clock::now();
    while (got.size() < n && ElapsedMs(start) < 2000) {
      if (!driver.DataWaiting()) {
        WaitReadable(driver.InputFd(), 100);
        continue;
      }
      got.push_back(static_cast<char>(driver.ReadByte()));
    }
    return got;
  }

  PtyPair pty_;
  int probe_ = -1;
  termios before_{};
  LineSettings settings_;
  std::unique_ptr<UartDriver> driver_;
};

TEST_F(UartOnPty, CarriesEveryByteValueBothWays) {
  UartDriver& uart = Open();
  ASSERT_FALSE(uart.CarrierLost());
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  uart.Send(all, 1);
  EXPECT_EQ(ReadFor(pty_.master, all.size()), all);  // no CR LF translation, nothing dropped

  // ^C, ^S and ^Z from the caller are data: no signal, no flow control with CTS/RTS.
  ASSERT_TRUE(WriteAll(pty_.master, all));
  EXPECT_EQ(Received(uart, all.size()), all);
  EXPECT_FALSE(uart.DataWaiting());
  EXPECT_EQ(uart.ReadByte(), 0);
}

TEST_F(UartOnPty, SetsRawModeAndFlowWhileOpenAndRestoresExactlyOnClose) {
  struct Case {
    int flow;
    bool xon;
    bool rtscts;
  } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
  for (const Case& c : cases) {
    UartDriver& uart = Open(c.flow);
    termios open = Now();
    EXPECT_FALSE(open.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) << c.flow;
    EXPECT_FALSE(open.c_iflag & (ICRNL | ISTRIP)) << c.flow;
    EXPECT_FALSE(open.c_oflag & OPOST) << c.flow;
    EXPECT_FALSE(open.c_cflag & CLOCAL) << c.flow;
    EXPECT_EQ((open.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xon) << c.flow;
    EXPECT_EQ((open.c_cflag & CRTSCTS) != 0, c.rtscts) << c.flow;
    // Rate 0: speed, character size and parity stay as the BBS set them.
    EXPECT_EQ(cfgetospeed(&open), cfgetospeed(&before_));
    EXPECT_EQ(open.c_cflag & (CSIZE | PARENB | PARODD),
              before_.c_cflag & (CSIZE | PARENB | PARODD));
    uart.Close();
    EXPECT_TRUE(SameTermios(Now(), before_)) << c.flow;
  }
}

TEST_F(UartOnPty, SetsARateWhenAskedAndPutsTheOldOneBack) {
  // A pty keeps every speed but always has 8 bits and no parity, so only the
  // speed shows here.
  UartDriver& uart = Open(2, 2400, 7, 2);
  termios open = Now();
  EXPECT_EQ(cfgetospeed(&open), static_cast<speed_t>(B2400));
  uart.Close();
  EXPECT_TRUE(SameTermios(Now(), before_));
}

TEST_F(UartOnPty, PurgeDiscardsWhatWasReceivedButNotRead) {
  UartDriver& uart = Open();
  ASSERT_TRUE(WriteAll(pty_.master, "junk typed ahead"));
  ASSERT_TRUE(WaitReadable(uart.InputFd(), 2000));
  ASSERT_TRUE(uart.DataWaiting());
  uart.ReadByte();  // part in the driver's buffer, the rest still in the kernel
  uart.PurgeInput();
  EXPECT_FALSE(uart.DataWaiting());
  ASSERT_TRUE(WriteAll(pty_.master, "ok"));
  EXPECT_EQ(Received(uart, 2), "ok");
}

TEST_F(UartOnPty, XoffHoldsTheSendUntilXon) {
  settings_.send_timeout_ms = 5000;
  UartDriver& uart = Open(1);
  // The marker shows the XOFF has been taken by the line before the send.
  ASSERT_TRUE(WriteAll(pty_.master, "\x13m"));
  ASSERT_EQ(Received(uart, 1), "m");
  std::thread sender([&] { uart.Send("held text", 1); });
  EXPECT_FALSE(WaitReadable(pty_.master, 300));
  ASSERT_TRUE(WriteAll(pty_.master, "\x11"));
  EXPECT_EQ(ReadFor(pty_.master, 9), "held text");
  sender.join();
  EXPECT_FALSE(uart.DataWaiting());  // XON and XOFF are no data
  EXPECT_FALSE(uart.CarrierLost());
}

TEST_F(UartOnPty, FarEndClosingIsALostCarrier) {
  UartDriver& uart = Open();
  ASSERT_FALSE(uart.CarrierLost());
  pty_.CloseMaster();
  EXPECT_TRUE(uart.CarrierLost());
  auto start = std::chrono::steady_clock::now();
  uart.Send(Pattern(100000), 1);
  EXPECT_LT(ElapsedMs(start), 250);
  EXPECT_FALSE(uart.DataWaiting());
  uart.Close();
}

TEST_F(UartOnPty, DtrDoesNothingWithoutModemLines) {
  UartDriver& uart = Open();
  uart.SetDtr(false);
  EXPECT_FALSE(uart.CarrierLost());
  uart.Send("still here", 1);
  EXPECT_EQ(ReadFor(pty_.master, 10), "still here");
  uart.SetDtr(true);
  uart.Close();
  EXPECT_TRUE(SameTermios(Now(), before_));
}

TEST_F(UartOnPty, FloodArrivesCompleteAndInOrderAtASlowReader) {
  settings_.send_timeout_ms = 10000;
  UartDriver& uart = Open();
  const std::string flood = Pattern(1 << 20);
  std::string got;
  std::thread reader([&] {
    char buffer[1024];
    while (got.size() < flood.size() && WaitReadable(pty_.master, 5000)) {
      ssize_t r = read(pty_.master, buffer, sizeof buffer);
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
      if (got.size() % (64 * 1024) < 1024)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  uart.Send(flood, 1);
  reader.join();
  EXPECT_FALSE(uart.CarrierLost());
  ASSERT_EQ(got.size(), flood.size());
  EXPECT_TRUE(got == flood);
}

TEST_F(UartOnPty, AReaderThatStopsDoesNotHoldTheSender) {
  UartDriver& uart = Open();  // 300 ms without progress gives the line up
  auto start = std::chrono::steady_clock::now();
  uart.Send(Pattern(1 << 20), 1);
  EXPECT_LT(ElapsedMs(start), 3000);
  EXPECT_TRUE(uart.CarrierLost());
  start = std::chrono::steady_clock::now();
  uart.Send("more", 0);  // a line given up stays given up, whatever the watch mode
  EXPECT_LT(ElapsedMs(start), 100);
}

TEST_F(UartOnPty, AReaderThatGoesAwayMidSendEndsTheSend) {
  settings_.send_timeout_ms = 30000;
  UartDriver& uart = Open();
  std::thread far_end([&] {
    ReadFor(pty_.master, 1000, 2000);  // takes a little, then hangs up
    pty_.CloseMaster();
  });
  auto start = std::chrono::steady_clock::now();
  uart.Send(Pattern(1 << 20), 1);
  far_end.join();
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_TRUE(uart.CarrierLost());
}

TEST(UartDriver, AMissingDeviceSaysWhyAndIsALostCarrier) {
  LineSettings settings;
  settings.com_devices[1] = "/nonexistent/ttyZ9";
  for (int port : {2, 7, 0x1234}) {
    UartDriver uart(settings);
    int irq = 0;
    EXPECT_NE(uart.Open(port, irq, 0, 0, 0, 2), "") << port;
    EXPECT_TRUE(uart.CarrierLost()) << port;
    EXPECT_FALSE(uart.DataWaiting());
    EXPECT_EQ(uart.ReadByte(), 0);
    EXPECT_EQ(uart.InputFd(), -1);
    uart.Send("lost", 1);
    uart.Send("lost", 0);
    uart.PurgeInput();
    uart.SetDtr(false);
    uart.Close();
  }
}

TEST(UartDriver, AFileThatIsNoTerminalIsNoDevice) {
  LineSettings settings;
  settings.com_devices[0] = "/dev/null";
  UartDriver uart(settings);
  int irq = 0;
  uart.Open(1, irq, 0, 0, 0, 2);
  EXPECT_TRUE(uart.CarrierLost());
}

}  // namespace
}  // namespace zk
