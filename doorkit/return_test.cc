#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "doorkit/door.h"
#include "doorkit/door_test_fixture.h"

namespace zk::testing {
namespace {

struct ReturnCase {
  const char* name;
  TestCaller caller;
  bool fossil;
  std::string reset;  // what the caller receives from ReturnBBS
  bool closes;
};

void PrintTo(const ReturnCase& c, std::ostream* os) {
  *os << c.name;
}

class ReturnBBSTest : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(ReturnBBSTest, ResetsColoursShowsTheReturnAndClosesThePort) {
  const ReturnCase& c = GetParam();
  DoorSession s;
  s.port.set_fossil_present(c.fossil);
  s.Start(c.caller);
  s.door.DoorSetColor(14, 1);
  s.door.DoorPrint("last words");
  s.line->TakeSent();
  const int flushes = s.sim.flushes;

  EXPECT_TRUE(EndsSession([&] { s.door.ReturnBBS(); }));
  EXPECT_EQ(s.line->sent, c.reset);
  EXPECT_EQ(s.line->closes, c.closes ? 1 : 0);
  EXPECT_TRUE(s.line->dtr_changes.empty());  // the BBS keeps the connection
  EXPECT_GT(s.sim.flushes, flushes);
  if (!c.reset.empty()) {
    EXPECT_EQ(s.door.writer().attribute(), 7);
  }
  if (s.door.local_mode()) {
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(s.Row(row), std::string(80, ' ')) << row;
    EXPECT_EQ(s.screen().cursor_row0(), 0);
    EXPECT_EQ(s.screen().cursor_col0(), 0);
  } else {
    std::string status(80, ' ');
    status.replace(28, 21, "  Returning to BBS...");
    EXPECT_EQ(s.Row(25), status);
    EXPECT_EQ(s.AttrAt(25, 1), 27);
    EXPECT_EQ(s.Text(1, 1, 10), "last words");  // the window is not touched
    EXPECT_EQ(s.Row(24), s.door.tables().S(24));
  }
}

INSTANTIATE_TEST_SUITE_P(
    EmulationsAndModes, ReturnBBSTest,
    ::testing::Values(ReturnCase{"PlainUart", {.emulation = "0"}, false, "", true},
                      ReturnCase{"AnsiUart", {.emulation = "1"}, false, "\x1b[0m", true},
                      ReturnCase{"AvatarUart", {.emulation = "2"}, false, "\x1b[0m", true},
                      ReturnCase{"AnsiFossil", {.emulation = "1"}, true, "\x1b[0m", true},
                      ReturnCase{"PlainFossil", {.emulation = "0"}, true, "", true},
                      ReturnCase{"AvatarLocal", {.emulation = "2", .port = "0"}, false, "", false},
                      ReturnCase{"AnsiLocal", {.emulation = "1", .port = "0"}, true, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

using ReturnTest = DoorTest;

TEST_F(ReturnTest, NoPortRequestedMeansNothingToClose) {
  port_mode = -1;
  door.DoorStart(ProgramTables(), port_mode, 2, port_irq);
  EXPECT_TRUE(EndsSession([&] { door.ReturnBBS(); }));
  EXPECT_EQ(line->opens, 0);
  EXPECT_EQ(line->closes, 0);
  EXPECT_EQ(Text(25, 29, 21), "  Returning to BBS...");
}

TEST_F(ReturnTest, CloseResetsAndReleasesOnceAndReturnBBSStillEnds) {
  Start({.emulation = "2"});
  door.DoorSetColor(12, 0);
  line->TakeSent();
  door.Close();
  EXPECT_EQ(line->TakeSent(), "\x1b[0m");
  EXPECT_EQ(line->closes, 1);
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(door.writer().attribute(), 7);
  door.Close();
  EXPECT_TRUE(EndsSession([&] { door.ReturnBBS(); }));
  EXPECT_EQ(line->sent, "");
  EXPECT_EQ(line->closes, 1);
}

TEST_F(ReturnTest, ReturnBBSTwiceSendsItsStepsOnce) {
  Start();
  line->TakeSent();
  EXPECT_TRUE(EndsSession([&] { door.ReturnBBS(); }));
  EXPECT_TRUE(EndsSession([&] { door.ReturnBBS(); }));
  EXPECT_EQ(line->sent, "\x1b[0m");
  EXPECT_EQ(line->closes, 1);
}

TEST_F(ReturnTest, ResetOnADeadLineGoesNowhereAndStillEnds) {
  Start();
  line->TakeSent();
  line->carrier = false;
  EXPECT_TRUE(EndsSession([&] { door.ReturnBBS(); }));
  EXPECT_EQ(line->sent, "");
  EXPECT_EQ(Text(25, 29, 21), "  Returning to BBS...");
}

}  // namespace
}  // namespace zk::testing
