#include <gtest/gtest.h>

#include <string>

#include "doorkit/door_test_fixture.h"

namespace zk::testing {
namespace {

constexpr int kAltC = -46, kAltJ = -36, kF1 = -59;
const std::string kOpening =
    "\f\r\n\r\nSysop Chat Mode Entered...\r\n"
    "\r\nI'm the SysOp, I've come to have a chat...\r\n\r\n";
const std::string kClosing = "\r\n\r\nSysop Chat Mode Ended.\r\n\r\n";

// A chat with a remote ANSI caller. The typists' prefixes are markers, so
// the caller's bytes show who typed what. Keys arrive on the virtual clock
// one per tick, after the chat's purge; the chat idles a tick on each pass
// without a key.
class ChatTest : public DoorTest {
 protected:
  void SetUp() override {
    DoorTables tables = ProgramTables();
    tables.S(4) = "<S>";
    tables.S(5) = "<C>";
    Start(tables);
    line->TakeSent();
    next_tick = sim.ticks() + 1;
  }
  // Schedules each key on its own tick.
  void Sysop(const std::string& keys) {
    for (unsigned char c : keys) SysopKey(c);
  }
  void SysopKey(int code, bool alt = false) {
    sim.At(next_tick++, [this, code, alt] { sim.PushKey(code, alt); });
  }
  void Caller(const std::string& bytes) {
    for (char c : bytes) sim.At(next_tick++, [this, c] { line->Type(std::string(1, c)); });
  }
  // Runs the chat to its end and returns what the caller got in between.
  std::string Chat() {
    door.DoorChat();
    const std::string& sent = line->sent;
    EXPECT_EQ(sent.substr(0, kOpening.size()), kOpening);
    EXPECT_GE(sent.size(), kOpening.size() + kClosing.size());
    EXPECT_EQ(sent.substr(sent.size() - kClosing.size()), kClosing);
    return sent.substr(kOpening.size(), sent.size() - kOpening.size() - kClosing.size());
  }
  std::string Window() {
    std::string text;
    for (int row = 1; row <= 23; ++row) text += Row(row) + "\n";
    return text;
  }

  uint32_t next_tick = 0;
};

TEST_F(ChatTest, OpensPurgedAndClosesWithItsTexts) {
  line->Type("typed before the chat");
  sim.PushText("pressed before");
  int in_chat = -1;
  sim.At(next_tick, [&] { in_chat = door.tables().N(16); });
  Sysop("\x1b");
  EXPECT_EQ(Chat(), "<S>") << "the purge threw away both sides' waiting keys";
  EXPECT_EQ(in_chat, 1);
  EXPECT_EQ(door.tables().N(16), 0);
  EXPECT_EQ(door.tables().N(15), 1);
  EXPECT_NE(Window().find("\xfe ESC to End Chat Mode"), std::string::npos) << "the sysop's hint";
  EXPECT_EQ(line->sent.find("ESC to End"), std::string::npos) << "not sent to the caller";
}

TEST_F(ChatTest, EachChangeOfTypistSendsThatTypistsPrefix) {
  Sysop("hi");
  Caller("yo");
  Caller("u");
  Sysop("!");
  Sysop("\x1b");
  EXPECT_EQ(Chat(), "<S>hi<C>you<S>!");
  EXPECT_NE(Window().find("<S>hi<C>you<S>!"), std::string::npos);
}

TEST_F(ChatTest, ReturnAndBackspaceEditTheLine) {
  Sysop("ab\b\b\bc\rd");
  Sysop("\x1b");
  EXPECT_EQ(Chat(), "<S>ab\b \b\b \bc\r\nd") << "a third backspace on an empty line sends nothing";
}

// Most telnet clients send DEL (127) for Backspace; it erases as 8 does.
TEST_F(ChatTest, CallersBackspaceAsDelOrBsErases) {
  Caller(
      "ab\x7f\x7f\x7f"
      "c\bd\rxy\x7f");
  Sysop("\x1b");
  EXPECT_EQ(Chat(), "<C>ab\b \b\b \bc\b \bd\r\nxy\b \b<S>");
  EXPECT_EQ(Window().find('\x7f'), std::string::npos) << "no house glyph on the sysop's screen";
}

TEST_F(ChatTest, CallersEscapeIsIgnoredAndNotShown) {
  Caller("a\x1b");
  Caller("b");
  Sysop("\x1b");
  EXPECT_EQ(Chat(), "<C>ab<S>");
}

TEST_F(ChatTest, SysopWinsAPassInWhichBothTyped) {
  sim.At(next_tick, [&] {
    sim.PushKey('k');
    line->Type("m");
  });
  ++next_tick;
  Caller("n");
  Sysop("\x1b");
  EXPECT_EQ(Chat(), "<S>k<C>n<S>") << "the caller's m was dropped";
}

TEST_F(ChatTest, LocalKeysWithoutACharacterAreIgnored) {
  SysopKey(kF1);
  Sysop("x");
  Sysop("\x1b");
  EXPECT_EQ(Chat(), "<S>x");
}

TEST_F(ChatTest, WhileAltIsHeldTheChatTakesNoLocalKey) {
  sim.At(next_tick++, [&] {
    sim.SetAltHeld(true);
    sim.PushText("xy");  // taken and dropped by the sysop-key check, never typed
  });
  sim.At(next_tick + 5, [&] { sim.SetAltHeld(false); });
  next_tick += 6;
  Caller("c");
  Sysop("z\x1b");
  EXPECT_EQ(Chat(), "<C>c<S>z");
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The wrap at 80 columns: the word being typed moves to the next line.
TEST_F(ChatTest, WrapMovesTheLastWordDown) {
  const std::string words = std::string(70, 'a') + " bcdefghij";  // 80 characters
  Sysop(words + "k");
  Sysop("\x1b");
  EXPECT_EQ(Chat(), "<S>" + words.substr(0, 79) + Repeat("\b \b", 8) + "\r\nbcdefghijk");
}

// With the program's empty prefixes the chat's columns are the screen's.
class PlainChatTest : public ChatTest {
 protected:
  void SetUp() override {
    Start();
    line->TakeSent();
    next_tick = sim.ticks() + 1;
  }
};

TEST_F(PlainChatTest, WrappedWordIsErasedAndRetypedOnBothScreens) {
  Sysop(std::string(70, 'a') + " bcdefghijk");
  Sysop("\x1b");
  EXPECT_EQ(Chat(), std::string(70, 'a') + " bcdefghi" + Repeat("\b \b", 8) + "\r\nbcdefghijk");
  const std::string window = Window();
  EXPECT_NE(window.find("\n" + std::string(70, 'a') + std::string(10, ' ') + "\n"),
            std::string::npos);
  EXPECT_NE(window.find("\nbcdefghijk" + std::string(70, ' ') + "\n"), std::string::npos);
}

TEST_F(ChatTest, WrapWithoutABlankRestartsTheLineWithoutALineEnd) {
  Sysop(std::string(80, 'a') + "b");
  Sysop("\x1b");
  EXPECT_EQ(Chat(), "<S>" + std::string(80, 'a') + "b");
}

TEST_F(ChatTest, ABlankAsThe80thCharacterStartsAnEmptyLine) {
  Sysop(std::string(79, 'a') + " b");
  Sysop("\x1b");
  EXPECT_EQ(Chat(), "<S>" + std::string(79, 'a') + "\r\nb");
}

TEST_F(ChatTest, AltCInsideTheChatDoesNothingAndAltJReturnsToIt) {
  SysopKey(kAltC, true);
  Sysop("a");
  SysopKey(kAltJ, true);
  Sysop("b\x1b");
  EXPECT_EQ(Chat().find("Chat Mode Entered"), std::string::npos);
  EXPECT_EQ(sim.shells_run, 1);
  const std::string& sent = line->sent;
  const size_t shell = sent.find("The Sysop has shelled to DOS...");
  const size_t back = sent.find("Returned from DOS");
  ASSERT_NE(shell, std::string::npos);
  EXPECT_LT(sent.find("<S>a"), shell);
  EXPECT_LT(back, sent.rfind("b"));
  EXPECT_EQ(door.tables().N(16), 0);
}

TEST_F(ChatTest, HangUpAndLostCarrierEndTheChat) {
  SysopKey(-35, true);  // Alt+H
  EXPECT_TRUE(EndsSession([&] { door.DoorChat(); }));
  EXPECT_EQ(line->dtr_changes.size(), 2u);

  DoorSession s;
  s.Start();
  s.sim.At(s.sim.ticks() + 3, [&] { s.line->carrier = false; });
  EXPECT_TRUE(EndsSession([&] { s.door.DoorChat(); }));
  EXPECT_TRUE(s.line->dtr_changes.empty());
}

TEST_F(ChatTest, TimeLimitEndsTheChatThroughItsEcho) {
  DoorSession s;
  DoorTables tables = ProgramTables();
  tables.S(35) = "1";
  s.Start(tables);
  EXPECT_TRUE(EndsSession([&] { s.door.DoorChat(); }));
  EXPECT_NE(s.line->sent.find("Time Limit Exceeded"), std::string::npos);
}

}  // namespace
}  // namespace zk::testing
