#include "session/pty/session.h"

#include "base/crypto.h"
#include "base/testing/testing.h"
#include "session/data_dir.h"
#include "terminal/screen_model.h"

namespace orvane::session {
namespace {

// A program that floods its terminal with lines of every colour, faster than a screen is drawn.
constexpr int kFloodLines = 150'000;
const std::string kFlood = fmt::format(
    "awk 'BEGIN {{ for (i = 0; i < {}; i++) printf \"\\033[38;5;%dm%d\\033[0m line of the flood\\n\", i % 256, i }}'",
    kFloodLines);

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

}  // namespace
}  // namespace orvane::session
