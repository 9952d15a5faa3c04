/*
 * Drives the reader and the standard output over real pipes. One test feeds raw bytes to
 * ReadCommands and compares what it hands over; the other redirects descriptors and ends in _exit,
 * so it runs in a child process.
 */
#include <gmock/gmock.h>
#include <unistd.h>

#include <thread>

#include "app/output.h"
#include "app/reader.h"

namespace orvane::voice {
namespace {

struct MockOutput : Output {
  MOCK_METHOD(void, Emit, (const Event&), (override));
  MOCK_METHOD(void, Log, (std::string_view), (override));
};

TEST(Reader, SplitsAndTrimsLinesAndOutlivesBadOnes) {
  const std::string cancel = R"({"op":"cancel"})";
  const std::string long_context(10'000, 'x');
  const std::string input = "\n \t\n\u00A0" + cancel + "\u3000\r\n" + cancel + "\r" + cancel + "\u0085" + cancel +
                            "\u2028\xff\u2029" + R"({"op":"stop","context":")" + long_context + "\xfe\"}";
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Writing has its own thread because it could block until the reader drains the pipe. Closing
  // this end is what ends the last line, which has no terminator.
  std::jthread client([&] {
    EXPECT_EQ(write(ends[1], input.data(), input.size()), std::ssize(input));
    close(ends[1]);
  });

  MockOutput output;
  // Exactly one error: the lone 0xFF byte counts as a line, the blank lines do not.
  EXPECT_CALL(output, Emit(Event(event::Error{"bad_command", "badJSON"})));
  std::vector<Command> commands;
  ReadCommands(ends[0], output, [&](const Command& command) { commands.push_back(command); });
  close(ends[0]);

  std::vector<Command> expected(4, command::Cancel{});
  expected.push_back(command::Stop{long_context + "\uFFFD"});  // a broken character spoils no command
  EXPECT_EQ(commands, expected);
}

TEST(OutputDeathTest, KeepsStandardOutputForEvents) {
  const auto program = [] {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Must come before StandardOutput is built, so that events go to the pipe while the chatter
    // ends up on standard error.
    dup2(ends[1], STDOUT_FILENO);
    StandardOutput output;
    dprintf(STDOUT_FILENO, "chatter\n");
    output.Emit(event::Cancelled{});
    char received[100] = {};
    ASSERT_GT(read(ends[0], received, sizeof received - 1), 0);
    output.Log(received);
    _exit(0);
  };
  EXPECT_EXIT(program(), testing::ExitedWithCode(0), testing::Eq("chatter\norvane-voice: {\"ev\":\"cancelled\"}\n\n"));
}

}  // namespace
}  // namespace orvane::voice
