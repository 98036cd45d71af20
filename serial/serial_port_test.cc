#include "serial/serial_port.h"

#include <gtest/gtest.h>

#include "serial/loopback.h"

namespace zk {
namespace {

class PortOnLoopback : public ::testing::Test {
 protected:
  std::shared_ptr<LoopbackLine> line_ = std::make_shared<LoopbackLine>();
  SerialPort port_{LoopbackDrivers(line_)};
};

TEST_F(PortOnLoopback, NoPortDoesNothingAndAnswersZero) {
  int irq = 5;
  port_.Open(0, irq, 0, 0, 0, 0, 0);
  line_->Type("x");
  port_.Send("nothing");
  EXPECT_EQ(port_.DataWaiting(), 0);
  EXPECT_EQ(port_.ReadByte(), 0);
  EXPECT_EQ(port_.CarrierLost(), 0);
  port_.SetDtr(0);
  port_.PurgeInput();
  port_.Close();
  EXPECT_EQ(irq, 5);
  EXPECT_EQ(line_->opens, 0);
  EXPECT_EQ(line_->closes, 0);
  EXPECT_TRUE(line_->sent.empty());
  EXPECT_TRUE(line_->dtr_changes.empty());
}

TEST_F(PortOnLoopback, TheFossilOpenAnswersWithItsSignatureForItsRates) {
  struct Case {
    int32_t baud;
    int irq;
  } cases[] = {{0, kFossilSignature},
               {2400, kFossilSignature},
               {38400, kFossilSignature},
               {300, kFossilSignature},
               {57600, 0},
               {110, 0},
               {115200, 0}};
  for (const Case& c : cases) {
    int irq = 0;
    port_.Open(1, irq, 8, 0, c.baud, 2, 1);
    EXPECT_EQ(irq, c.irq) << c.baud;
    EXPECT_EQ(line_->open_kind, kFossilDriver);
  }
  int irq = 4;
  port_.Open(1, irq, 8, 0, 0, 2, 0);
  EXPECT_EQ(irq, 4);  // the UART leaves the line as given
  EXPECT_EQ(line_->open_kind, kUartDriver);
}

TEST_F(PortOnLoopback, CarrierWatchTwoHidesInputOnceTheCarrierIsLost) {
  int irq = 0;
  port_.Open(1, irq, 0, 0, 0, 2, 0);
  line_->Type("ab");
  line_->carrier = false;
  port_.SetCarrierWatch(1);
  EXPECT_EQ(port_.DataWaiting(), 1);
  port_.SetCarrierWatch(2);
  EXPECT_EQ(port_.DataWaiting(), 0);
  EXPECT_EQ(port_.CarrierLost(), 1);
  port_.Close();
  EXPECT_EQ(port_.CarrierLost(), 0);  // no port open: a present carrier
  port_.Close();
  EXPECT_EQ(line_->closes, 1);
}

}  // namespace
}  // namespace zk
