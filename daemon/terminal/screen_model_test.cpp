/*
 * Tests the model from outside: bytes go in, and the snapshot in readable form is compared with
 * literals or with another model's snapshot. The helpers build on each other: snapshotAfter runs
 * output through a fresh model, by default of 10 columns and 3 rows, and linesOf cuts out the
 * drawn lines so that a case need not spell out the clearing and the modes. Later tests pack or
 * erase the history, resize the screen and flood the model to check its limits.
 */
#include "terminal/screen_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "terminal/screen.h"

namespace orvane::terminal {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// In these tests '^' stands for ESC, and '|' for the CR LF between two lines of a snapshot.
void write(ScreenModel& model, std::string output) {
  std::ranges::replace(output, '^', '\x1b');
  model.Write(output);
}

std::string snapshot(const ScreenModel& model) {
  std::string readable;
  for (const char byte : model.Snapshot()) {
    if (byte == '\n') {
      // The CR has already been appended, so it is replaced. A CR without LF stays, and linesOf
      // takes the first of those as the end of the lines.
      readable.back() = '|';
    } else {
      readable += byte == '\x1b' ? '^' : byte;
    }
  }
  return readable;
}

std::string snapshotAfter(const std::string& output, int cols = 10, int rows = 3) {
  ScreenModel model(cols, rows);
  write(model, output);
  return snapshot(model);
}

// The part of a snapshot that draws lines.
std::string linesOf(const std::string& snapshot) { return snapshot.substr(15, snapshot.find('\r') - 15); }

std::string repeated(const std::string& text, int count) {
  std::string result;
  while (count-- > 0) result += text;
  return result;
}

TEST(ScreenModel, FreshSnapshot) {
  // Zero dimensions give 24 rows, hence 23 breaks between them and 23 rows up to the cursor. The
  // clearing before them is the 15 characters that linesOf skips.
  EXPECT_EQ(snapshotAfter("", 0, 0), "^[0m^[2J^[3J^[H" + repeated("|", 23) +
                                         "\r^[23A^7^[?1l^[?6l^[?7h^[?9l^[?25h^[?1000l^[?1002l^[?1003l^[?1005l^[?1006l"
                                         "^[?1015l^[?1016l^[?1004l^[?2004l^8");
}

TEST(ScreenModel, DrawsLinesHoweverTheOutputIsCut) {
  // Several cases cut a wide character. In the one with three backspaces, 世 covers columns 0 and 1
  // and the cursor goes from 4 back to 1, so x replaces the right half and the left half turns
  // blank.
  const struct {
    std::string output;
    std::string lines;
  } cases[] = {
      {"1\r\n2\r\n3\r\n4  ", "1|2|3|4"},
      {"0123456789\r\nab", "0123456789|ab|"},
      {"012345678世e\u0301", "012345678|世e\u0301|"},
      {"世界\b\b\bx", " x界||"},
      {"世界^[2G^[@", "   界||"},
      {"a\xff\xe4\xb8z\xed\xa0\x80\xc2\x9b", "a\ufffd\ufffdz\ufffd||"},
      {"^(0lqk^(Bq^[3b", "┌─┐qqqq||"},
      {"^[1;2;31ma^[22mb^[mc", "^[1;2;31ma^[0;31mb^[mc||"},
      {"^[4:3;38:2::1:2:3;48;5;200;58:5:9ma", "^[4:3;38;2;1;2;3;48;5;200;58;5;9ma^[m||"},
      {"ab^[44m^[K", "ab^[44m        ^[m||"},
      {"^]8;id=1;file:///a;b^\\x^[my^]8;;\az", "^]8;id=1;file:///a;b\axy^]8;;\az||"},
      {"^]8;;u\aa^]8;;v\ab\b^]8;;u\ac^]8;;\a", "^]8;;u\aac^]8;;\a||"},
      {"^]8;;" + std::string(9000, 'u') + "\ax", "x||"},
      {"^]0;title\aa^Pq\a\n^\\b^_Gx^\\c^[6n^[>4;2m^[1 qd", "abcd||"},
      {"^[" + repeated("1;", 100) +
           "ma^[3\x18"
           "1m",
       "a1m||"},
      {"^[5ba", "a||"},
      {"1\r\n2\r\n3\r\n4^[?1049h^[Halt", "^[?1049halt||"},
      {"main^[?1049h\n\n\n\nalt^[?1049l!", "main!||"},
      {"1\r\n2\r\n3\r\n4^[3J", "2|3|4"},
      {"1\r\n2\r\n3\r\n^[31m^[?1049h^ca", "a||"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linesOf(snapshotAfter(c.output)), c.lines) << c.output;
    ScreenModel model(10, 3);
    // One byte at a time splits each escape sequence and UTF-8 character at every possible place.
    for (const char byte : c.output) write(model, {byte});
    EXPECT_EQ(snapshot(model), snapshotAfter(c.output)) << c.output;
  }
}

TEST(ScreenModel, RestoresCursorAndModes) {
  EXPECT_THAT(snapshotAfter("^[2;5H"), HasSubstr("\r^[1A^[5G^7"));
  EXPECT_THAT(snapshotAfter("\n\n"), HasSubstr("\r^7"));
  // Ten characters leave a wrap pending, which the snapshot reports as the last column.
  EXPECT_THAT(snapshotAfter("0123456789"), HasSubstr("\r^[2A^[10G^7"));
  EXPECT_THAT(snapshotAfter("^[?1;2004h^[?25;7l^[6h"), HasSubstr("^7^[?1h^[?6l^[?7l^[?9l^[?25l"));
  EXPECT_THAT(snapshotAfter("^[?2004h^[?2004l"), EndsWith("^[?2004l^8"));
  // Of the tracking modes only the one set last is restored; as the last check shows, resetting
  // another one also turns it off.
  EXPECT_THAT(snapshotAfter("^[?1000;1002;1006h"), EndsWith("^[?2004l^[?1002h^[?1006h^8"));
  EXPECT_EQ(snapshotAfter("^[?1;1003h^[?25l^[>1u^c"), snapshotAfter(""));
  EXPECT_EQ(snapshotAfter("^[?1003h^[?1002l"), snapshotAfter(""));
}

TEST(ScreenModel, RestoresKeyboardFlagsOfTheCurrentScreen) {
  // Popping 15 entries leads back to the 2. Popping 16 would lead to the 1 if the stack had no
  // limit; the expected 0 shows that the oldest entry was dropped.
  const std::string seventeen_pushes = "^[>1u^[>2u" + repeated("^[>3u", 15);
  const struct {
    std::string output;
    int flags;
  } cases[] = {
      {"^[>1u^[>3u", 3},
      {"^[>1u^[>3u^[<u", 1},
      {"^[>1u^[=4;2u", 5},
      {"^[>5u^[=4;3u", 1},
      {"^[=7u^[?u^[u", 7},
      {"^[>1u^[>2;3u", 0},
      {"^[>1u^[<100u", 0},
      {seventeen_pushes + "^[<15u", 2},
      {seventeen_pushes + "^[<16u", 0},
      {"^[?1049h^[>1u", 1},
      {"^[?1049h^[>1u^[?1049l", 0},
      {"^[>2u^[?1049h^[>1u^[<u^[?1049l", 2},
  };
  for (const auto& c : cases) {
    const std::string restoration = c.flags ? "^[=" + std::to_string(c.flags) + ";1u" : "";
    EXPECT_THAT(snapshotAfter(c.output), EndsWith("^[?2004l" + restoration + "^8")) << c.output;
  }
}

TEST(ScreenModel, SnapshotCarriesOverIntoAFreshModel) {
  ScreenModel before(10, 3), after(10, 3);
  // Four lines on three rows put one into the history, and origin mode is on, so the cursor must
  // survive the setting of that mode.
  write(before, "1\r\n2\r\n^[1m世2345678^]8;;u\a9\r\n4^[?6;1002;1006h^[?7l^[>5u^[2;3H");
  after.Write(before.Snapshot());
  EXPECT_EQ(snapshot(after), snapshot(before));
}

TEST(ScreenModel, SnapshotCarriesTheNewestScrollback) {
  ScreenModel model(10, 1);
  // Of 60,000 lines the newest 20,000 are carried, so the first one drawn is 40,001.
  for (int line = 1; line <= 60'000; ++line) model.Write(std::to_string(line) + "\r\n");
  EXPECT_THAT(linesOf(snapshot(model)), AllOf(StartsWith("40001|40002|"), EndsWith("|60000|")));
}

TEST(ScreenModel, PackingItsHistoryLeavesTheSnapshotAsItWas) {
  ScreenModel packed(30, 5), plain(30, 5);
  std::string output;
  for (int line = 1; line <= 60'000; ++line) {
    // Colours repeat after 8 lines and links after 3, so neighbouring lines differ in both.
    output += "^[3" + std::to_string(line % 8) + "m" + std::to_string(line) + " ^]8;;file:///" +
              std::to_string(line % 3) + "\a世\u0301^]8;;\a^[m\r\n";
  }
  write(packed, output);
  write(plain, output);
  EXPECT_TRUE(packed.Packable());
  while (packed.Pack()) {
  }
  EXPECT_FALSE(packed.Packable());
  EXPECT_EQ(snapshot(packed), snapshot(plain));
  write(packed, "more^[?2004h\r\nand more");
  write(plain, "more^[?2004h\r\nand more");
  EXPECT_EQ(snapshot(packed), snapshot(plain));
}

// The history's blocks are counted as they fill, erased or not, so that one that fills after an erase is not taken
// for one of those that had filled before it.
TEST(ScreenModel, ErasingTheHistoryKeepsTheCountOfBlocksFilled) {
  ScreenModel model(80, 24);
  const auto fill = [&](uint64_t blocks) {
    for (const uint64_t until = model.FilledHistoryBlocks() + blocks; model.FilledHistoryBlocks() < until;) {
      write(model, std::string(70, 'x') + "\r\n");
    }
  };
  fill(3);
  const uint64_t filled = model.FilledHistoryBlocks();
  write(model, "^[3J");
  fill(1);
  EXPECT_EQ(model.FilledHistoryBlocks(), filled + 1);
  const size_t held = model.HistoryBytes();
  // The blocks counted by `filled` were erased, so there is nothing to pack and the size stays.
  // The block filled since then still waits, as the last check shows.
  EXPECT_FALSE(model.Pack(filled));
  EXPECT_EQ(model.HistoryBytes(), held);
  EXPECT_TRUE(model.Packable());
}

TEST(ScreenModel, RendersEachRowByWhatItHoldsNow) {
  // Plain again once erased from its start; no longer plain after a wide character or a combining mark.
  const std::string output = "世e\u0301\r^[Kplain\r\nab\r\nx世\r\ne\u0301^[1mz\r\n";
  // With two rows, the first three lines come from the scrollback and only the last two, one of
  // them empty, from the screen.
  EXPECT_EQ(linesOf(snapshotAfter(output, 10, 2)), "plain|ab|x世|e\u0301^[1mz^[m|");
}

TEST(ScreenModel, DrawsTheColoursOfARowWrittenOver) {
  // Written from left to right, then over its end, inside it, blanked, shifted, skipped over and filled.
  const struct {
    std::string output;
    std::string lines;
  } cases[] = {
      {"^[31mab^[32mcd\r^[33mX", "^[33mX^[31mb^[32mcd^[m||"},
      {"^[31mabcd^[2G^[32mX^[33mY", "^[31ma^[32mX^[33mY^[31md^[m||"},
      {"ab^[31mcd\b\bxy", "ab^[31mxy^[m||"},
      {"^[31mabcd^[2G^[44m^[X", "^[31ma^[39;44m ^[31;49mcd^[m||"},
      {"^[31ma^[32mbc^[2G^[@", "^[31ma^[m ^[32mbc^[m||"},
      {"^[31ma^[32mbc^[2G^[P", "^[31ma^[32mc^[m||"},
      {"^[31ma^[3C^[32mb", "^[31ma^[m   ^[32mb^[m||"},
      {"^[41m^[K^[31mab^[0m cd", "^[31;41mab^[m cd^[41m     ^[m||"},
      {"^[31mabc^[44m^[K^[32md", "^[31mabc^[32;44md^[39m      ^[m||"},
      {"^[31mab世^[32mc\b\b\bx", "^[31mab^[32mx^[m ^[32mc^[m||"},
  };
  for (const auto& c : cases) {
    // Each case fills only the first row, so its lines end in two separators. The second check
    // cuts these off, since its line feeds push just that row into the scrollback.
    EXPECT_EQ(linesOf(snapshotAfter(c.output)), c.lines) << c.output;
    // The same row once it has left the screen.
    EXPECT_THAT(linesOf(snapshotAfter(c.output + "\r\n\n\n")), StartsWith(c.lines.substr(0, c.lines.size() - 2) + "|"))
        << c.output;
  }
}

TEST(ScreenModel, Resizes) {
  ScreenModel model(6, 4);
  write(model, "abc世\r\n2\r\n3");
  model.Resize(0, 2);
  EXPECT_EQ(linesOf(snapshot(model)), "abc世|2|3|");
  model.Resize(4, 3);
  // The row below the cursor is dropped, so no line is lost from the top. The new edge cuts 世,
  // which is blanked whole.
  EXPECT_EQ(linesOf(snapshot(model)), "abc|2|3");

  write(model, "^[?1049h");
  model.Resize(8, 2);
  // The hidden main screen was cut to two rows around its saved cursor, which moved its first line
  // into the scrollback. Leaving the alternate screen puts the cursor right after the 3.
  write(model, "^[?1049l4567890");
  EXPECT_EQ(linesOf(snapshot(model)), "abc|2|34567890");
}

TEST(ScreenModel, StaysBounded) {
  ScreenModel model(65535, 65535);
  for (const char final : std::string_view("b@PXLMSTIZABCD")) write(model, std::string("x^[99999999999999") + final);
  write(model, "^[65535;65535H");
  EXPECT_THAT(snapshot(model), HasSubstr("\r^[" + std::to_string(Screen::kMaxWidth) + "G"));
  EXPECT_EQ(std::ranges::count(model.Snapshot(), '\n'), Screen::kMaxHeight - 1);

  // A mark takes two bytes, so the limit of 32 keeps 16 of them.
  EXPECT_LT(snapshotAfter("e" + repeated("\u0301", 10'000)).size(), 300);
  const std::string long_link = "^]8;;" + std::string(8000, 'u') + "\a";
  // The y's cut a linked row of 1000 cells into 500 pieces. Writing 8001 bytes of link for each
  // would take about 4 MB; the renderer's limit of 32 KiB lets four pieces keep theirs, and the
  // rest are drawn as plain text.
  EXPECT_LT(snapshotAfter(long_link + "x^[999b\r^]8;;\a" + repeated("y^[C", 500), 1000, 1).size(), 40'000);
}

TEST(ScreenModel, RewritingARowKeepsItsMarksAndLinks) {
  std::string output = "^]8;;kept\aa\u0300";
  // Each round leaves an unused link and mark behind, so the tables are compacted again and again.
  // The first cell's entries must survive that and keep the right places.
  for (int round = 0; round < 5000; ++round) output += "^[2G^]8;;" + std::to_string(round) + "\ae\u0301";
  EXPECT_EQ(linesOf(snapshotAfter(output)), "^]8;;kept\aa\u0300^]8;;\a^]8;;4999\ae\u0301^]8;;\a||");
}

}  // namespace
}  // namespace orvane::terminal
