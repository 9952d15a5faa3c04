#include "terminal/scrollback.h"

#include <gtest/gtest.h>

namespace orvane::terminal {
namespace {

std::string tail(const Scrollback& scrollback, size_t max_lines, size_t max_bytes) {
  std::string out;
  scrollback.AppendTail(max_lines, max_bytes, out);
  return out;
}

TEST(Scrollback, TailFitsItsLimitsButHasTheNewestLine) {
  Scrollback scrollback;
  EXPECT_EQ(tail(scrollback, 10, 100), "");
  for (const char* line : {"one", "", "three"}) scrollback.Push(line);
  EXPECT_EQ(tail(scrollback, 10, 14), "one\r\n\r\nthree\r\n");
  EXPECT_EQ(tail(scrollback, 10, 13), "\r\nthree\r\n");
  EXPECT_EQ(tail(scrollback, 1, 100), "three\r\n");
  EXPECT_EQ(tail(scrollback, 10, 1), "three\r\n");
}

TEST(Scrollback, DropsTheOldestBeyondEitherLimit) {
  Scrollback scrollback;
  for (size_t line = 0; line < Scrollback::kMaxLines + 20'000; ++line) scrollback.Push(std::to_string(line));
  EXPECT_EQ(scrollback.size(), Scrollback::kMaxLines);
  EXPECT_TRUE(tail(scrollback, SIZE_MAX, SIZE_MAX).starts_with("20000\r\n20001\r\n"));

  const std::string long_line(Scrollback::kMaxBytes / 100, 'x');
  for (int line = 0; line < 150; ++line) scrollback.Push(long_line);
  EXPECT_EQ(scrollback.size(), 100);
}

void packAll(Scrollback& scrollback) {
  while (scrollback.Pack()) {
  }
}

// Lines of every kind: empty, long enough for a length of two bytes, longer than a block, alike and unlike.
std::string lineNumber(size_t line) {
  switch (line % 7) {
    case 0:
      return "";
    case 1:
      return std::string(200 + line % 100, static_cast<char>('a' + line % 26));
    case 2:
      return line % 1000 == 2 ? std::string(Scrollback::kBlockBytes + 10, 'L') : "\x1b[31mred\x1b[m";
    default:
      return "line " + std::to_string(line * 2654435761u);
  }
}

TEST(Scrollback, PackedLinesReadAsTheyCame) {
  for (const size_t pushed : {size_t{10}, size_t{3'000}, Scrollback::kMaxLines + 7'000}) {
    Scrollback plain, packed;
    for (size_t line = 0; line < pushed; ++line) {
      plain.Push(lineNumber(line));
      packed.Push(lineNumber(line));
      // Packed now and then as it grows, so that lines are dropped from packed blocks too.
      if (line % 9'000 == 8'999) packAll(packed);
    }
    EXPECT_TRUE(packed.packable()) << pushed;  // the line longer than a block fills one
    packAll(packed);
    EXPECT_FALSE(packed.packable());
    for (const auto& [lines, bytes] :
         {std::pair<size_t, size_t>{SIZE_MAX, SIZE_MAX}, {20'000, 8 << 20}, {5, 100}, {1'000, 50'000}, {1, 1}}) {
      EXPECT_EQ(tail(packed, lines, bytes), tail(plain, lines, bytes)) << pushed << " " << lines << " " << bytes;
    }
    EXPECT_EQ(packed.size(), plain.size());
    // Lines pushed after a pack go on where it stopped.
    for (size_t line = 0; line < 2'000; ++line) {
      plain.Push(lineNumber(line + 1));
      packed.Push(lineNumber(line + 1));
    }
    EXPECT_EQ(tail(packed, SIZE_MAX, SIZE_MAX), tail(plain, SIZE_MAX, SIZE_MAX)) << pushed;
  }
}

// A pack while lines go on takes only the blocks that had filled at a given count, oldest first, and those only once.
TEST(Scrollback, PacksOnlyTheBlocksThatHadFilled) {
  Scrollback scrollback;
  const std::string line(1'000, 'x');
  const auto fill = [&](int blocks) {
    for (const uint64_t until = scrollback.filled() + blocks; scrollback.filled() < until;) scrollback.Push(line);
  };
  fill(3);
  const uint64_t first = scrollback.filled();
  fill(4);
  const size_t unpacked = scrollback.HeldBytes();
  EXPECT_TRUE(scrollback.Pack(first));
  EXPECT_TRUE(scrollback.Pack(first));
  EXPECT_FALSE(scrollback.Pack(first)) << "the third of the first three";
  EXPECT_FALSE(scrollback.Pack(first)) << "nothing older waits";
  EXPECT_LT(scrollback.HeldBytes(), unpacked - 2 * Scrollback::kBlockBytes);
  EXPECT_TRUE(scrollback.packable());
  packAll(scrollback);
  EXPECT_FALSE(scrollback.packable());
  EXPECT_EQ(scrollback.filled(), first + 4);
}

TEST(Scrollback, KeepsWhatDeflateCannotShrink) {
  Scrollback scrollback;
  std::string line;
  uint32_t noise = 1;
  for (int count = 0; count < 2'000; ++count) {
    line.clear();
    for (int byte = 0; byte < 100; ++byte) line += static_cast<char>((noise = noise * 1103515245 + 12345) >> 24);
    scrollback.Push(line);
  }
  const std::string before = tail(scrollback, SIZE_MAX, SIZE_MAX);
  packAll(scrollback);
  EXPECT_EQ(tail(scrollback, SIZE_MAX, SIZE_MAX), before);
}

}  // namespace
}  // namespace orvane::terminal
