#include "base/lazy_sync.h"

#include <sys/resource.h>
#include <unistd.h>

#include "base/testing/testing.h"

namespace orvane {
namespace {

static_assert(noexcept(SyncSoon(std::declval<const File&>())) && noexcept(SyncSoon(std::declval<const Path&>())));
static_assert(noexcept(std::declval<SyncSlot&>().Soon(std::declval<const File&>())));

TEST(LazySync, AWriteThatSucceededStaysASuccess) {
  const File closed;
  EXPECT_NO_THROW(SyncSoon(closed));
  SyncSlot slot;
  EXPECT_NO_THROW(slot.Soon(closed));
  EXPECT_NO_THROW(slot.Soon(closed)) << "once more, through the slot that the first call made";
}

// Everything that waits, from every kind of call and enough files of one file system to take them at once.
TEST(LazySync, SyncsWhatWaitsOnTheCallingThread) {
  const TempDir dir;
  std::vector<File> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(File::OpenForAppend(dir / fmt::format("log-{}", i)));
    files.back().Write("line\n");
    SyncSoon(files.back());
  }
  SyncSlot slot;
  files.front().Write("more\n");
  slot.Soon(files.front());
  SyncSoon(dir.Append("wal", "frame"));
  SyncSoon(dir / "gone");
  files.clear();  // a closed file is still synced, through a description of the syncer's own
  SyncPendingNow();
  EXPECT_EQ(PendingSyncs(), 0u);
}

// Out of descriptors, the file is left to the syncer's thread, which opens it by its name, rather than synced on the
// writer's, under the writer's lock.
TEST(LazySync, AFileThatCannotBeOpenedAgainWaitsForItsRound) {
  const TempDir dir;
  File file = File::OpenForAppend(dir / "log");
  file.Write("line\n");
  SyncSoon(file);  // the syncer's thread starts with descriptors to spare
  SyncPendingNow();
  rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  {
    const Cleanup restore = [&] { ::setrlimit(RLIMIT_NOFILE, &limit); };
    const int lowest_free = ::dup(file.fd());
    ::close(lowest_free);
    rlimit none = limit;
    none.rlim_cur = lowest_free;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // A round may come between two looks; a file synced on this thread never waits at all.
    EXPECT_TRUE(Eventually([&] {
      SyncSoon(file);
      return PendingSyncs() > 0;
    }));
  }
  SyncPendingNow();
  EXPECT_EQ(PendingSyncs(), 0u);
}

}  // namespace
}  // namespace orvane
