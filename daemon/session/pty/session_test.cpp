#include "session/pty/session.h"

#include <pthread.h>

#include <thread>

#include "base/crypto.h"
#include "base/testing/testing.h"
#include "session/data_dir.h"
#include "terminal/screen_model.h"

namespace orvane::session {
namespace {

// A program that floods its terminal with lines of every colour, faster than a screen is drawn.
std::string floodOf(int lines) {
  return fmt::format(
      "awk 'BEGIN {{ for (i = 0; i < {}; i++) printf \"\\033[38;5;%dm%d\\033[0m line of the flood\\n\", i % 256, i }}'",
      lines);
}
constexpr int kFloodLines = 150'000;
const std::string kFlood = floodOf(kFloodLines);

class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> flood() {
    return Session::Create(home_.path(), {.id = "w", .argv = {"sh", "-c", kFlood}, .size = {80, 24}});
  }
  std::string scrollback() const { return ReadFile(ScrollbackPath(home_.path(), "w")); }

  // The screen that the first `size` bytes of the scrollback draw.
  std::string screenAt(uint64_t size) const {
    terminal::ScreenModel screen(80, 24);
    screen.Write(std::string_view(scrollback()).substr(0, size));
    return screen.Snapshot();
  }

  TempHome home_;
};

// However far reading is ahead of drawing, a client is shown the screen at exactly the offset that it is given.
TEST_F(SessionTest, ASnapshotInAFloodIsTheScreenAtItsOffsetAndTheStreamGoesOnFromThere) {
  const auto window = flood();
  ASSERT_TRUE(Eventually([&] { return window->Size() > 0; }));
  const ScreenSnapshot snapshot = window->Snapshot(Patiently());
  std::string rest;
  const auto stream = window->Attach(Patiently(), snapshot.offset);
  while (const auto chunk = stream->Next(Patiently())) rest += *chunk->data;
  ASSERT_TRUE(window->Done().Wait(Patiently()));

  const std::string written = scrollback();
  EXPECT_THAT(written, EndsWith(fmt::format("{}\x1b[0m line of the flood\r\n", kFloodLines - 1)));
  ASSERT_LT(snapshot.offset, written.size()) << "the flood ended before the snapshot";
  EXPECT_TRUE(snapshot.bytes == screenAt(snapshot.offset));
  EXPECT_TRUE(rest == written.substr(snapshot.offset)) << rest.size() << " bytes from " << snapshot.offset;
  EXPECT_EQ(window->Size(), written.size());
}

// A live upgrade hands over the file, the screen and the size as one: everything read is in all three.
TEST_F(SessionTest, AFreezeInAFloodHandsOverWhereFileScreenAndSizeAgree) {
  const auto window = flood();
  int frozen = 0;
  while (!window->Done().IsSet()) {
    const auto record = window->Freeze(Patiently());
    const uint64_t file_size = Stat(ScrollbackPath(home_.path(), "w"))->size, size = window->Size();
    window->Thaw();
    if (!record) break;
    ++frozen;
    ASSERT_EQ(record->size, file_size);
    ASSERT_EQ(size, file_size);
    ASSERT_TRUE(DecodeBase64(record->screen) == screenAt(record->size)) << "frozen at " << record->size;
  }
  ASSERT_TRUE(window->Done().Wait(Patiently()));
  EXPECT_GT(frozen, 0);
  EXPECT_THAT(scrollback(), EndsWith(fmt::format("{}\x1b[0m line of the flood\r\n", kFloodLines - 1)));
}

// A flood that comes when no thread can be started for its screen is drawn by the reader, and the window goes on.
TEST_F(SessionTest, AFloodThatFindsNoThreadForItsScreenIsDrawnByTheReader) {
  constexpr int kLines = 2000;  // in pieces that start a thread
  std::string expected = "ready\r\n";
  for (int i = 0; i < kLines; ++i) expected += fmt::format("\x1b[38;5;{}m{}\x1b[0m line of the flood\r\n", i % 256, i);
  expected += "over\r\n";
  const auto window = Session::Create(
      home_.path(),
      {.id = "w",
       .argv = {"sh", "-c", "stty -echo; echo ready; read go; " + floodOf(kLines) + "; echo over; read end"},
       .size = {80, 24}});
  ASSERT_TRUE(Eventually([&] { return window->Size() == std::string_view("ready\r\n").size(); }));
  {
    // A thread started from now on asks for a stack larger than any address space.
    pthread_attr_t previous, huge;
    ASSERT_EQ(pthread_getattr_default_np(&previous), 0);
    pthread_attr_init(&huge);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 50), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    const Cleanup restore = [&] {
      pthread_setattr_default_np(&previous);
      pthread_attr_destroy(&previous);
      pthread_attr_destroy(&huge);
    };
    window->Write(Patiently(), "\n");
    ASSERT_TRUE(Eventually([&] { return window->Size() == expected.size() || window->Done().IsSet(); }));
  }
  EXPECT_FALSE(window->ExitCause()) << window->ExitCause()->what();
  EXPECT_FALSE(window->Done().IsSet());
  EXPECT_TRUE(scrollback() == expected);
  EXPECT_TRUE(window->Snapshot(Patiently()).bytes == screenAt(expected.size()));
}

// A window is made before its program starts: whatever the program does at once, such as a transcript that an agent
// writes on start, comes after the window's creation, however late the thread that started it runs again.
TEST_F(SessionTest, AWindowIsCreatedBeforeItsProgramReadsTheClock) {
  constexpr int kWindows = 16;  // started at once, so that some thread that starts one is late
  std::vector<std::shared_ptr<Session>> windows(kWindows);
  {
    std::vector<std::jthread> starting;
    for (int i = 0; i < kWindows; ++i) {
      starting.emplace_back([&, i] {
        windows[i] = Session::Create(home_.path(), {.id = fmt::format("w{}", i), .argv = {"date", "+%s%N"}});
      });
    }
  }
  for (int i = 0; i < kWindows; ++i) {
    ASSERT_TRUE(windows[i]->Done().Wait(Patiently()));
    const std::string printed = Trimmed(ReadFile(ScrollbackPath(home_.path(), fmt::format("w{}", i))));
    const auto read_at = ParseInt<int64_t>(printed);
    ASSERT_TRUE(read_at) << printed;
    const auto created =
        std::chrono::duration_cast<std::chrono::nanoseconds>(windows[i]->CreatedAt().time_since_epoch());
    EXPECT_LE(created.count(), *read_at) << "ns since the epoch, window " << i;
  }
}

}  // namespace
}  // namespace orvane::session
