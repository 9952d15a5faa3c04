#include "base/io.h"

#include <unistd.h>

#include <thread>

#include "base/net.h"
#include "base/testing/testing.h"

namespace orvane {
namespace {

TEST(BufferedReader, PassesOverLongLinesAndMarksATornOne) {
  StringReader source("12345\n" + std::string(MiB, 'x') + "\n\ntorn");
  BufferedReader reader(source);
  Strings seen;
  while (const auto line = reader.ReadLine({}, 5)) {
    seen.push_back(fmt::format("{} {} {:d}{:d}", line->text, line->size, line->terminated, line->too_long));
  }
  EXPECT_THAT(seen, ElementsAre("12345 6 10", "xxxxx 1048577 11", " 1 10", "torn 4 00"));
}

// However many descriptors a poll watches, beside the thread's bell, it reports the one that is ready, and a cancel
// from another thread ends it.
TEST(Poll, WatchesAnyNumberOfDescriptors) {
  for (const size_t count : {1, 3, 4, 9}) {
    SCOPED_TRACE(count);
    std::vector<Pipe> pipes;
    std::vector<pollfd> fds;
    for (size_t i = 0; i < count; ++i) {
      fds.push_back({pipes.emplace_back(Pipe::Open()).read.get(), POLLIN, 0});
    }
    ASSERT_EQ(::write(pipes.back().write.get(), "x", 1), 1);
    ASSERT_TRUE(Poll(Patiently(), fds));
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(fds[i].revents, i + 1 == count ? POLLIN : 0) << i;

    char byte;
    ASSERT_EQ(::read(pipes.back().read.get(), &byte, 1), 1);
    CancelScope scope;
    std::jthread canceller([&] { scope.Cancel(); });
    EXPECT_FALSE(Poll(scope, fds));
    canceller.join();
    EXPECT_FALSE(Poll(scope, fds)) << "once cancelled";
  }
}

TEST(Files, ReadsOnlyRegularFilesWithinTheCap) {
  const TempDir dir;
  WriteFileAtomic(dir / "a/file", "12345", {.make_dirs = true});
  EXPECT_EQ(Stat(dir / "a/file")->mode & 0777, 0600u);
  EXPECT_THAT(Glob(dir.path(), "*/*"), ElementsAre(dir / "a/file"));
  EXPECT_EQ(ReadFile(dir / "a/file", 5), "12345");
  EXPECT_THAT([&] { ReadFile(dir / "a/file", 4); }, ThrowsSentinel(ErrTooLarge));
  EXPECT_FALSE(ReadFileIfExists(dir / "missing"));

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_THAT([&] { ReadFile(dir / "fifo"); }, ThrowsText("not a regular file"));
  Symlink(dir / "a/file", dir / "link");
  EXPECT_FALSE(TryReadFile(dir / "link", 5, Links::kRefuse));
}

// The version before the last replace stays beside the file; an empty one, which can only be damage, never takes the
// place of a good one.
TEST(Files, KeepTheVersionTheyReplace) {
  const TempDir dir;
  const Path file = dir / "registry.json";
  WriteFileAtomic(file, "one", {.keep_previous = true});
  EXPECT_FALSE(Exists(PreviousPath(file)));
  WriteFileAtomic(file, "two", {.keep_previous = true});
  EXPECT_EQ(ReadFile(PreviousPath(file)), "one");
  WriteFile(file, "");
  WriteFileAtomic(file, "three", {.keep_previous = true});
  EXPECT_EQ(ReadFile(PreviousPath(file)), "one");
  WriteFileAtomic(file, "four");
  EXPECT_EQ(ReadFile(file), "four");
  EXPECT_EQ(ReadFile(PreviousPath(file)), "one");
  EXPECT_THAT(Glob(dir.path(), ".tmp-*"), IsEmpty());
}

TEST(Files, RemoveAllFollowsNoLink) {
  const TempDir dir, other;
  other.Write("precious", "");
  Symlink(other.path(), dir / "link");
  RemoveAll(dir.path());
  EXPECT_FALSE(Exists(dir.path()));
  EXPECT_TRUE(Exists(other / "precious"));
}

TEST(Net, UnixSocketsWorkUnderAnyFolder) {
  const TempDir dir;
  const Path path = dir / std::string(200, 'd') / "ctl.sock";
  MakeDirs(DirName(path));
  Listener listener = Listener::Unix(path);
  EXPECT_EQ(Stat(path)->mode & 0777, 0600u);
  DialUnix(Patiently(), path).Write({}, "hello");
  Socket peer = listener.Accept(Patiently()).value();
  EXPECT_EQ(ReadAll(Patiently(), peer), "hello");
}

TEST(Net, TcpConnectsOrSaysWhyNot) {
  Listener listener = Listener::Tcp("127.0.0.1:0");
  const std::string address = listener.Address();
  EXPECT_EQ(DialTcp(Patiently(), fmt::format("localhost:{}", listener.Port())).PeerAddress(), address);
  EXPECT_THAT([&] { Listener::Tcp(address); }, ThrowsText("address already in use"));
  EXPECT_THAT([] { DialTcp(Patiently(), "127.0.0.1:1"); }, ThrowsSentinel(ErrDial));
}

}  // namespace
}  // namespace orvane
