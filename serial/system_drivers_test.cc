#include "serial/system_drivers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "serial/line_test_support.h"

namespace zk {
namespace {

using testing::ReadFor;
using testing::SocketPair;

// Each test runs in a process of its own, so the environment is ours.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ZK_COM1", "ZK_COM2", "ZK_COM3", "ZK_COM4", "ZK_FOSSIL", "ZK_TELNET",
                             "ZK_SEND_TIMEOUT"}) {
      unsetenv(name);
    }
  }
};

TEST_F(Environment, DefaultsWithNothingSet) {
  LineSettings settings = LineSettingsFromEnvironment();
  EXPECT_EQ(settings.com_devices[0], "/dev/ttyS0");
  EXPECT_EQ(settings.com_devices[3], "/dev/ttyS3");
  EXPECT_FALSE(settings.telnet);
  EXPECT_EQ(settings.send_timeout_ms, 30000);
  EXPECT_FALSE(settings.connection_set);
  // Standard input of a test is no socket.
  EXPECT_EQ(settings.connection_in, -1);
}

TEST_F(Environment, ReadsTheSettings) {
  struct Case {
    const char* name;
    const char* value;
    int in, out;
    bool telnet;
    int timeout_ms;
  } cases[] = {
      {"ZK_FOSSIL", "stdio", 0, 1, false, 30000},
      {"ZK_FOSSIL", "fd:7", 7, 7, false, 30000},
      {"ZK_FOSSIL", "fd:", -1, -1, false, 30000},
      {"ZK_FOSSIL", "fd:-3", -1, -1, false, 30000},
      {"ZK_FOSSIL", "fd:7x", -1, -1, false, 30000},
      {"ZK_FOSSIL", "none", -1, -1, false, 30000},
      {"ZK_TELNET", "1", -1, -1, true, 30000},
      {"ZK_TELNET", "0", -1, -1, false, 30000},
      {"ZK_SEND_TIMEOUT", "5", -1, -1, false, 5000},
      {"ZK_SEND_TIMEOUT", "0", -1, -1, false, 30000},
      {"ZK_SEND_TIMEOUT", "soon", -1, -1, false, 30000},
  };
  for (const Case& c : cases) {
    SetUp();
    setenv(c.name, c.value, 1);
    LineSettings settings = LineSettingsFromEnvironment();
    EXPECT_EQ(settings.connection_in, c.in) << c.name << "=" << c.value;
    EXPECT_EQ(settings.connection_out, c.out) << c.name << "=" << c.value;
    EXPECT_EQ(settings.telnet, c.telnet) << c.name << "=" << c.value;
    EXPECT_EQ(settings.send_timeout_ms, c.timeout_ms) << c.name << "=" << c.value;
  }
}

TEST_F(Environment, ComDevicesCanBeNamed) {
  setenv("ZK_COM2", "/dev/ttyUSB0", 1);
  LineSettings settings = LineSettingsFromEnvironment();
  EXPECT_EQ(settings.com_devices[0], "/dev/ttyS0");
  EXPECT_EQ(settings.com_devices[1], "/dev/ttyUSB0");
}

TEST(ConnectionPresent, ForASocketOrATerminalOrAnyDescriptorTheSysopSet) {
  SocketPair socket;
  testing::PtyPair pty;
  int slave = pty.OpenSlave();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  auto present = [](int in, int out, bool set = false) {
    LineSettings settings;
    settings.connection_in = in;
    settings.connection_out = out;
    settings.connection_set = set;
    return ConnectionPresent(settings);
  };
  EXPECT_TRUE(present(socket.door, socket.door));
  EXPECT_TRUE(present(slave, slave));
  EXPECT_FALSE(present(pipe_fds[0], pipe_fds[1]));
  EXPECT_FALSE(present(-1, -1));
  EXPECT_FALSE(present(socket.door, 1000));
  // ZK_FOSSIL names the line: it is the caller's whatever it is, and a
  // descriptor that is not open is a failure to report, not a reason to try
  // a serial device.
  EXPECT_TRUE(present(pipe_fds[0], pipe_fds[1], true));
  EXPECT_TRUE(present(1000, 1000, true));
  EXPECT_FALSE(present(-1, -1, true));
  EXPECT_TRUE(IsSocketFd(socket.door));
  EXPECT_FALSE(IsSocketFd(slave));
  close(slave);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// The door's view: the FOSSIL question, open, send and close through the port.
TEST(SystemDrivers, TheConnectionAnswersTheFossilQuestionAndCarriesTheSession) {
  SocketPair socket;
  LineSettings settings;
  settings.connection_in = settings.connection_out = socket.door;
  SerialPort port(SystemDrivers(settings));
  EXPECT_EQ(port.FossilQuery(0), 0);
  port.set_fossil_present(ConnectionPresent(settings));
  EXPECT_EQ(port.FossilQuery(0), kFossilSignature);
  int irq = 0;
  port.Open(1, irq, 0, 0, 0, 2, kFossilDriver);
  EXPECT_EQ(irq, kFossilSignature);
  port.SetCarrierWatch(1);
  port.Send("Welcome");
  EXPECT_EQ(ReadFor(socket.peer, 7), "Welcome");
  EXPECT_EQ(port.CarrierLost(), 0);
  port.Close();
  EXPECT_EQ(port.CarrierLost(), 0);
}

// The session goes on as one without a port, so the alerts still go out,
// and the port says which device failed and why.
TEST(SystemDrivers, ALineThatWillNotOpenLeavesNoPortAndSaysWhy) {
  struct Case {
    int port, driver;
    std::string device, failure;
  } cases[] = {
      {1, kUartDriver, "/nonexistent/ttyS0",
       "cannot open serial device /nonexistent/ttyS0 (COM1): No such file or directory"},
      {0x2F8, kUartDriver, "/dev/null",
       "cannot open serial device /dev/null (COM2): not a serial device"},
      {7, kUartDriver, "/dev/null", "port 7 is none of COM1 to COM4"},
      {1, kFossilDriver, "", "cannot use the connection on descriptor 1000: Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    LineSettings settings;
    settings.com_devices[0] = settings.com_devices[1] = c.device;
    settings.connection_in = settings.connection_out = 1000;
    SerialPort port(SystemDrivers(settings));
    int irq = 0;
    port.Open(c.port, irq, 0, 0, 0, 2, c.driver);
    port.SetCarrierWatch(1);
    EXPECT_EQ(port.open_failure(), c.failure);
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.CarrierLost(), 0);
    EXPECT_EQ(port.DataWaiting(), 0);
    EXPECT_EQ(port.InputFd(), -1);
    port.Send("nobody");
    port.Close();
  }
}

}  // namespace
}  // namespace zk
