/*
 * Exercises the chat log on real files: each test opens a log in its own temporary directory,
 * appends events, and compares the file's bytes or the events read back. Agent text is held for a
 * while to be joined, so some tests steer a fake clock or wait for the delayed write. One test
 * changes a limit of the whole process, and one reads the log while another thread writes it.
 */
#include "chat/log.h"

#include <sys/resource.h>

#include <csignal>

#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"

namespace orvane::chat {
namespace {

// The fixed third value makes equal texts encode to equal bytes, so a file can be compared with
// `Encode`.
Event notice(std::string text) { return {Notice{"info", std::move(text)}, "", 1}; }

struct LogTest : testing::Test {
  TempDir dir;
  const Path path = dir / "chats/a.jsonl";
  FakeClock clock;
};

TEST_F(LogTest, HasOneWriterAndLosesOnlyATornLine) {
  const std::string whole = Encode(notice("kept"));
  dir.Write("chats/a.jsonl", whole + std::string(10'000, '{'));
  Log log(path);
  EXPECT_EQ(ReadFile(path), whole);
  EXPECT_THAT([&] { Log second(path); }, ThrowsSentinel(ErrLogLocked));

  log.Close();
  EXPECT_THAT([&] { log.Append(notice("late")); }, ThrowsSentinel(ErrLogClosed));
  EXPECT_EQ(Log(path).Size(), whole.size());
}

TEST_F(LogTest, JoinsTextWithinItsWindowAndKeepsTheOrder) {
  Log log(path, clock);
  log.Append({AgentText{"m", "a", true, false, 2}});
  log.Append({AgentText{"m", "b", true, true, 3}});
  log.Append({AgentText{"m", "c"}});
  // After the one-byte `x` each two-byte `é` starts at an odd offset, so the cap would split the
  // last one: it is dropped whole, which leaves one byte less than the cap.
  log.Append({ToolCall{.tool_call_id = "1", .content = "x" + ReplaceAll(std::string(20'000, 'e'), "e", "é")}});
  log.Append({AgentText{"m", "d"}});

  const auto entries = ReadEvents(path);
  ASSERT_THAT(entries, SizeIs(3));
  EXPECT_EQ(*entries[0].event.As<AgentText>(), (AgentText{"m", "ab", true, true, 5}));
  EXPECT_EQ(entries[0].event.at_ms, clock.NowMs());
  EXPECT_THAT(entries[2].event.As<ToolCall>()->content, SizeIs(kToolOutputCapBytes - 1));
  EXPECT_TRUE(entries[2].event.As<ToolCall>()->truncated);

  ASSERT_TRUE(clock.WaitForSleepers());
  clock.Advance(kCoalesceWindow);
  EXPECT_TRUE(Eventually([&] { return ReadEvents(path, entries[2].offset).size() == 1; }));
  EXPECT_THAT([&] { ReadEvents(path, 3); }, AllOf(ThrowsSentinel(ErrBadEvent), ThrowsText("offset 3: ")));
}

TEST_F(LogTest, AFailedWriteIsReportedAndLeavesNoPartOfItsLine) {
  const LogCapture capture;
  Log log(path);
  log.Append(notice("kept"));
  rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const rlimit tight{log.Size() + 10, saved.rlim_max};
  // When ignored, the signal that goes with the limit does not end the process, and the write
  // fails with an error instead.
  std::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &tight);
  const auto error = Try([&] { log.Append(notice("lost")); });
  // Held-back text is written after `Append` has returned, so its failure shows in the daemon's
  // log; the limit stays until it does.
  log.Append({AgentText{"m", "lost by the timer"}});
  const bool was_logged = Eventually([&] { return Contains(capture.text(), "event not written kind=agent_text"); });
  ::setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_TRUE(error);
  EXPECT_TRUE(was_logged);
  EXPECT_EQ(ReadFile(path), Encode(notice("kept")));
}

TEST_F(LogTest, AFollowerGetsEveryLineOnce) {
  Log log(path);
  log.Append(notice(std::string(200'000, 'x')));
  for (const uint64_t offset : {uint64_t{1}, log.Size() + 1}) {
    EXPECT_THAT([&] { log.FollowSnapshot(offset); }, ThrowsSentinel(ErrInvalidOffset));
  }

  auto follower = log.FollowSnapshot(0);
  TaskGroup writer;
  writer.Go("writer", [&](const Context&) {
    for (int i = 0; i < 2000; ++i) log.Append(notice(std::to_string(i)));
    log.Rename(dir / "moved.jsonl");
    log.Append({AgentText{"m", "held back"}});
    log.Close();
  });
  std::string seen;
  while (const auto chunk = follower.Next(Patiently())) {
    EXPECT_EQ(chunk->offset, seen.size());
    EXPECT_EQ(chunk->is_replay, seen.empty());
    EXPECT_THAT(chunk->data, EndsWith("\n"));
    seen += chunk->data;
  }
  EXPECT_TRUE(seen == ReadFile(dir / "moved.jsonl"));
  // The long notice, 2000 short ones and the text that `Close` flushed make 2002.
  EXPECT_THAT(ReadEvents(dir / "moved.jsonl"), SizeIs(2002));
}

}  // namespace
}  // namespace orvane::chat
