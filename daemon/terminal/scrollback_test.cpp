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

}  // namespace
}  // namespace orvane::terminal
