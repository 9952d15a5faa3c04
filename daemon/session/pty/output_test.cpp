#include "session/pty/output.h"

#include "base/tasks.h"
#include "base/testing/fake_clock.h"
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
  EXPECT_THAT(received_, IsEmpty());  // what it had queued went with it: the file has it

  dir_.Write("scrollback.log", "cut short");
  EXPECT_THAT([&] { drain(*output_.Attach(0)); }, ThrowsSentinel(ErrUnexpectedEof));
}

TEST_F(OutputTest, AReaderIsDroppedOnceItsChunksHoldTooManyBytes) {
  const auto slow = output_.Attach(0);
  const std::string piece(32 * KiB, 'x');
  for (size_t i = 0; i <= kSubscriberBufferBytes / piece.size(); ++i) output_.Append(piece);
  output_.Close();
  EXPECT_THAT([&] { drain(*slow); }, ThrowsSentinel(ErrSubscriberDropped));
  EXPECT_THAT(received_, IsEmpty());
}

// What a reader takes no longer counts against it, however much passes through its queue.
TEST_F(OutputTest, AReaderThatKeepsUpIsNeverDropped) {
  const auto reader = output_.Attach(0);
  const std::string piece(32 * KiB, 'x');
  const size_t batch = kSubscriberBufferBytes / piece.size();
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < batch; ++i) output_.Append(piece);
    for (size_t i = 0; i < batch; ++i) received_ += *reader->Next(Patiently())->data;
  }
  output_.Close();
  drain(*reader);
  EXPECT_EQ(received_.size(), 3 * kSubscriberBufferBytes);
}

// A flood's lines, coloured word by word, in pieces large enough that the screen follows them on its own.
std::string floodPiece(int piece) {
  std::string bytes;
  for (int line = 0; bytes.size() < 8 * KiB; ++line) {
    bytes +=
        fmt::format("\x1b[38;5;{}mpiece\x1b[0m {} \x1b[1mline\x1b[0m {} of a flood that wraps on a narrow screen\r\n",
                    line % 256, piece, line);
  }
  return bytes;
}

// Each snapshot, taken while the flood goes on, draws exactly the bytes before its offset.
TEST_F(OutputTest, ASnapshotInAFloodStandsWhereTheFileEnds) {
  std::string written;
  std::atomic<bool> over = false;
  TaskGroup program;
  program.Go("program", [&](const Context&) {
    for (int piece = 0; piece < 100; ++piece) output_.Append(floodPiece(piece));
    over = true;
  });
  std::vector<ScreenSnapshot> snapshots;
  while (!over && snapshots.size() < 20) snapshots.push_back(output_.Snapshot());
  program.Wait();
  snapshots.push_back(output_.Snapshot());
  const std::string file = *TryReadFile(dir_ / "scrollback.log");
  EXPECT_EQ(snapshots.back().offset, file.size());
  for (const ScreenSnapshot& snapshot : snapshots) {
    terminal::ScreenModel screen(80, 24);
    screen.Write(std::string_view(file).substr(0, snapshot.offset));
    ASSERT_TRUE(screen.Snapshot() == snapshot.bytes) << "at " << snapshot.offset << " of " << file.size();
  }
}

// A resize takes its place in the output: what came before it is drawn at the old size, whichever thread draws it.
TEST_F(OutputTest, AResizeInAFloodComesAfterWhatWasAppendedBefore) {
  terminal::ScreenModel expected(80, 24);
  for (int piece = 0; piece < 60; ++piece) {
    const std::string bytes = floodPiece(piece);
    output_.Append(bytes);
    expected.Write(bytes);
    if (piece % 3 == 2) {  // while the screen still draws the piece before
      const int cols = piece % 2 ? 80 : 50;
      output_.Resize({static_cast<uint16_t>(cols), 24});
      expected.Resize(cols, 24);
    }
  }
  EXPECT_TRUE(output_.Snapshot().bytes == expected.Snapshot());
}

// Answers as a connection might: whole, in part, or not at all, in the order given; and checks that it is only ever
// offered a chunk while its reader waits and owes nothing, and that a part is finished before the next chunk.
class ScriptedSink final : public ChunkSink {
 public:
  explicit ScriptedSink(std::vector<Sent> answers) : answers_(std::move(answers)) {}

  Sent TrySend(uint64_t offset, std::string_view bytes) override {
    EXPECT_TRUE(owed_.empty()) << "offered " << offset << " while a part was owed";
    EXPECT_TRUE(bytes.starts_with("echo")) << "offered " << bytes << " of a flood";
    const Sent sent = used_ < answers_.size() ? answers_[used_] : Sent::kWhole;
    ++used_;
    if (sent != Sent::kNothing) take(offset, bytes, sent == Sent::kPart ? bytes.size() / 2 : bytes.size());
    return sent;
  }

  void Flush(const Context&) override { count(std::exchange(owed_, {})); }

  // What the reader got the usual way.
  void Receive(const Chunk& chunk) {
    EXPECT_TRUE(owed_.empty()) << "a chunk came before what was owed";
    take(chunk.offset, *chunk.data, chunk.data->size());
  }

  bool scripted() const { return used_ >= answers_.size(); }

  std::string delivered;
  std::atomic<size_t> delivered_bytes = 0;

 private:
  void take(uint64_t offset, std::string_view bytes, size_t cut) {
    EXPECT_EQ(offset, delivered.size());
    count(bytes.substr(0, cut));
    owed_ = bytes.substr(cut);
  }
  void count(std::string_view bytes) {
    delivered += bytes;
    delivered_bytes = delivered.size();
  }

  const std::vector<Sent> answers_;
  std::atomic<size_t> used_ = 0;
  std::string owed_;
};

// Whichever way each chunk goes, the reader gets every byte once and in order. Only a short chunk after a pause is
// offered to the sink, never one of a flood.
TEST_F(OutputTest, ALiveChunkGoesStraightToAWaitingSinkOrWaitsInTheQueue) {
  using Sent = ChunkSink::Sent;
  ScriptedSink sink({Sent::kWhole, Sent::kPart, Sent::kNothing, Sent::kPart, Sent::kWhole, Sent::kNothing});
  FakeClock clock;
  Output output(File::OpenForAppend(dir_ / "paced.log"), {80, 24}, "", clock);
  const auto stream = output.Attach(0);
  std::string written;
  const auto append = [&](const std::string& bytes) {
    output.Append(bytes);
    written += bytes;
  };
  TaskGroup program;
  program.Go("program", [&](const Context&) {
    for (int burst = 0; burst < 3; ++burst) {
      for (int i = 0; i < 50; ++i) append(fmt::format("{}.{};", burst, i));
      clock.Advance(1s);
      append(std::string(8 * KiB, 'a' + burst));
    }
    // One at a time, each after a pause and once the reader has caught up and waits.
    for (int i = 0; !sink.scripted(); ++i) {
      ASSERT_TRUE(Eventually([&] { return sink.delivered_bytes == written.size(); }));
      clock.Advance(1s);
      append(fmt::format("echo {};", i));
    }
    output.Close();
  });
  while (const auto chunk = stream->NextOrSend(Patiently(), sink)) sink.Receive(*chunk);
  program.Wait();
  EXPECT_TRUE(sink.delivered == written) << sink.delivered.size() << " of " << written.size() << " bytes";
}

// An ended window's snapshot draws what it drew before its end, whether its last screen went to the file beside the
// scrollback or, where that cannot be written, stayed in memory; a resize then changes nothing.
TEST_F(OutputTest, AnEndedWindowStillSnapshotsItsLastScreen) {
  for (const bool writable : {true, false}) {
    TempDir dir;
    Output output(File::OpenForAppend(dir / "scrollback.log"), {80, 24});
    for (int i = 0; i < 2000; ++i) output.Append(fmt::format("\x1b[1mline\x1b[0m {}\r\n", i));
    output.Append(std::string(8 * KiB, 'x'));  // a flood's piece, which the screen follows on a thread of its own
    const ScreenSnapshot before = output.Snapshot();
    if (!writable) MakeDirs(dir / "screen");
    output.Close();
    output.Resize({100, 30});
    const ScreenSnapshot after = output.Snapshot();
    EXPECT_EQ(after.bytes, before.bytes) << (writable ? "from the file" : "from memory");
    EXPECT_EQ(after.offset, before.offset);
    EXPECT_EQ(TryReadFile(dir / "screen").has_value(), writable);
  }
}

// Once the window has been quiet for a second its screen's history is packed, by a thread that then ends, while
// output may come again and snapshots be taken; each draws what a screen that was never packed draws.
TEST_F(OutputTest, AQuietWindowsHistoryDrawsAsItCame) {
  TempDir dir;
  Output output(File::OpenForAppend(dir / "scrollback.log"), {80, 24});
  terminal::ScreenModel plain(80, 24);
  const auto append = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string line = fmt::format("\x1b[3{}mline\x1b[0m {} of a window's history\r\n", i % 8, i);
      output.Append(line);
      plain.Write(line);
    }
  };
  append(0, 20'000);
  ASSERT_TRUE(plain.Packable());
  const auto packers = [] {
    return std::ranges::count_if(TryListDir("/proc/self/task"), [](const DirEntry& thread) {
      return TryReadFile(thread.path / "comm").value_or("") == "pack\n";
    });
  };
  EXPECT_EQ(packers(), 1);
  for (int round = 0; round < 3; ++round) {
    Context().Sleep(1200ms);
    append(20'000 + round * 10, 20'010 + round * 10);
    EXPECT_EQ(output.Snapshot().bytes, plain.Snapshot()) << round;
  }
  EXPECT_TRUE(Eventually([&] { return packers() == 0; })) << "a quiet window keeps a thread";
  output.Close();
  EXPECT_EQ(output.Snapshot().bytes, plain.Snapshot());
}

// A window that never pauses for a second has its history packed as it goes, each block once it has been full a
// while, and draws what a screen that was never packed draws.
TEST_F(OutputTest, ATricklingWindowsHistoryIsPackedWhileItGoesOn) {
  TempDir dir;
  Output output(File::OpenForAppend(dir / "scrollback.log"), {80, 24});
  terminal::ScreenModel plain(80, 24);
  size_t written = 0;
  const auto trickle = [&] {
    std::string piece;
    for (int i = 0; i < 40; ++i) {
      fmt::format_to(std::back_inserter(piece), "\x1b[3{}mline\x1b[0m {} of a window that never pauses\r\n", i % 8,
                     written + i);
    }
    output.Append(piece);
    plain.Write(piece);
    written += piece.size();
  };
  for (int i = 0; i < 100; ++i) trickle();  // some ten blocks at once
  EXPECT_TRUE(PollUntil(Timeout(30s), 20ms,
                        [&] {
                          trickle();
                          return output.HistoryBytes() < plain.HistoryBytes() / 2;
                        }))
      << output.HistoryBytes() << " bytes held of " << plain.HistoryBytes();
  EXPECT_EQ(output.Snapshot().bytes, plain.Snapshot());
}

// A snapshot of an ended window carries up to 20,000 lines of history, which its scrollback holds already. Where a
// screen drawn afresh from the end of the output draws the same, the file beside the scrollback says no more; where it
// does not, as after a resize, it holds the snapshot deflated. Either way the snapshot stays what it was, and once
// the window is no longer listed the file goes, and the screen is drawn again from the output.
TEST_F(OutputTest, AnEndedWindowsLastScreenTakesFewBytes) {
  const struct {
    bool resized;
    size_t most_bytes;
  } cases[] = {{false, 100}, {true, 200'000}};
  for (const auto& c : cases) {
    TempDir dir;
    Output output(File::OpenForAppend(dir / "scrollback.log"), {80, 24});
    for (int i = 0; i < 30'000; ++i) {
      if (c.resized && i == 29'000) output.Resize({100, 30});
      output.Append(
          fmt::format("2026-01-31T12:00:00Z \x1b[32mINFO\x1b[0m worker-{} compiled src/file_{}.cpp\r\n", i % 64, i));
    }
    const ScreenSnapshot before = output.Snapshot();
    ASSERT_GT(before.bytes.size(), MiB);
    output.Close();
    EXPECT_LT(ReadFile(dir / "screen").size(), c.most_bytes) << c.resized;
    EXPECT_EQ(output.Snapshot().bytes, before.bytes) << c.resized;
    output.Forget();
    EXPECT_FALSE(Exists(dir / "screen"));
    if (!c.resized) {
      EXPECT_EQ(output.Snapshot().bytes, before.bytes);
    }
  }
}

// The file is made anew, never written through what stood under its name, and read as far as it was written: where it
// went, grew or became a link to elsewhere, the screen is drawn again from the end of the output.
TEST_F(OutputTest, AnEndedWindowsLastScreenTrustsNothingThatReplacedItsFile) {
  TempDir dir;
  const Path elsewhere = dir.Write("elsewhere", "kept");
  const Path screen = dir / "screen";
  Symlink(elsewhere, screen);
  Output output(File::OpenForAppend(dir / "scrollback.log"), {80, 24});
  output.Append("drawn\r\n");
  const std::string before = output.Snapshot().bytes;
  output.Close();
  EXPECT_EQ(ReadFile(elsewhere), "kept");
  EXPECT_EQ(output.Snapshot().bytes, before);
  const std::function<void()> replacements[] = {
      [&] { RemoveAll(screen); },
      [&] { WriteFile(screen, before + std::string(MiB, 'x')); },
      [&] {
        RemoveAll(screen);
        Symlink(elsewhere, screen);
      },
  };
  for (const auto& replace : replacements) {
    replace();
    EXPECT_EQ(output.Snapshot().bytes, before);
  }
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
