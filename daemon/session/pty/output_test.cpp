#include "session/pty/output.h"

#include "base/tasks.h"
#include "base/testing/testing.h"
#include "session/pty/shell_integration.h"

namespace orvane::session {
namespace {

class OutputTest : public ::testing::Test {
 protected:
  void drain(ChunkStream& stream) {
    while (const auto chunk = stream.Next(Patiently())) received_ += *chunk->data;
  }

  TempDir dir_;
  Output output_{File::OpenForAppend(dir_ / "scrollback.log"), {80, 24}};
  std::string received_;
};

TEST_F(OutputTest, AnAttachInMidFlowGetsEveryByteOnce) {
  std::string written;
  TaskGroup program;
  program.Go("program", [&](const Context&) {
    for (int i = 0; i < 5000; ++i) output_.Append(std::string_view(written += fmt::format("{:5}\n", i)).substr(6 * i));
    output_.Close();
  });
  while (output_.Size() == 0) std::this_thread::yield();
  drain(*output_.Attach(0));
  program.Wait();
  EXPECT_TRUE(received_ == written);
  EXPECT_THAT([&] { output_.Attach(written.size() + 1); }, ThrowsSentinel(ErrInvalidOffset));
}

TEST_F(OutputTest, AReaderThatLostOutputIsToldSoEvenAfterTheEnd) {
  const auto slow = output_.Attach(0);
  for (size_t i = 0; i <= kSubscriberBufferChunks; ++i) output_.Append("x");
  output_.Close();
  EXPECT_THAT([&] { drain(*slow); }, ThrowsSentinel(ErrSubscriberDropped));
  EXPECT_THAT(received_, SizeIs(kSubscriberBufferChunks));

  dir_.Write("scrollback.log", "cut short");
  EXPECT_THAT([&] { drain(*output_.Attach(0)); }, ThrowsSentinel(ErrUnexpectedEof));
}

TEST(CommandScanner, FindsAnAnnouncementHoweverItIsCut) {
  const std::string noise = "\x1b]7133;C;" + std::string(9000, 'x') + "\a\x1b]7;file:///\a\x1b]7133;C;no\x1b[0m";
  for (const char* end : {"\a", "\x1b\\"}) {
    CommandScanner scanner;
    Strings commands;
    for (const char c : noise + "\x1b\x1b]7133;C;ls \xff" + end) {
      if (const auto command = scanner.Feed({&c, 1})) commands.push_back(*command);
    }
    EXPECT_THAT(commands, ElementsAre("ls \uFFFD"));
  }
}

}  // namespace
}  // namespace orvane::session
