#include "base/lazy_sync.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/io.h"
#include "base/testing/fuse.h"
#include "base/testing/testing.h"

namespace orvane {
namespace {

// How many syncs some file systems hold between them.
struct HeldTogether {
  std::atomic<size_t> now = 0, most = 0;
};

// A file system of a few empty files, "file-0" on, that holds each sync it is asked for until every file's is, or until
// it has waited `patience`: it counts how many syncs it held at once, and those that it holds in `together` with
// others.
class HeldSyncs {
 public:
  HeldSyncs(const Path& mount_point, size_t files, Duration patience, HeldTogether* together = nullptr)
      : files_(files), patience_(patience), together_(together) {
    server_.emplace(
        mount_point, [this](FuseServer& server, const FuseServer::Request& request) { handle(server, request); },
        [this](FuseServer& server) { releaseHeld(server); });
  }

  size_t MostAtOnce() const { return most_at_once_; }

 private:
  void releaseHeld(FuseServer& server) {
    if (held_.empty() || (held_.size() < files_ && MonotonicNow() < first_held_ + patience_)) return;
    if (together_) together_->now -= held_.size();
    for (const uint64_t unique : held_) server.Reply(unique, 0);
    held_.clear();
  }

  void handle(FuseServer& server, const FuseServer::Request& request) {
    const fuse_in_header& in = request.in;
    switch (in.opcode) {
      case FUSE_LOOKUP: {
        const std::string_view name(request.body);
        const auto index = name.starts_with("file-") ? ParseInt<size_t>(name.substr(5)) : std::nullopt;
        if (!index || *index >= files_) return server.Reply(in.unique, -ENOENT);
        fuse_entry_out out{};
        out.nodeid = FUSE_ROOT_ID + 1 + *index;
        out.attr = FuseAttributes(out.nodeid);
        return server.Reply(in.unique, out);
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr = FuseAttributes(in.nodeid);
        return server.Reply(in.unique, out);
      }
      case FUSE_OPEN: {
        fuse_open_out out{};
        out.fh = in.nodeid;
        return server.Reply(in.unique, out);
      }
      case FUSE_FSYNC:
        if (held_.empty()) first_held_ = MonotonicNow();
        held_.push_back(in.unique);
        most_at_once_ = std::max<size_t>(most_at_once_, held_.size());
        if (together_) {
          const size_t now = ++together_->now;
          for (size_t most = together_->most; most < now && !together_->most.compare_exchange_weak(most, now);) {
          }
        }
        return;
      case FUSE_FLUSH:
      case FUSE_RELEASE:
        return server.Reply(in.unique, 0);
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        return;  // answered by no reply
      default:
        return server.Reply(in.unique, -ENOSYS);
    }
  }

  const size_t files_;
  const Duration patience_;
  HeldTogether* const together_;
  std::vector<uint64_t> held_;  // on the serving thread
  Instant first_held_;
  std::atomic<size_t> most_at_once_ = 0;
  std::optional<FuseServer> server_;  // last: it serves until it goes
};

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

// A round syncs its files all at once, so that it takes as long as the slowest of them rather than all of them one
// after another, which on a loaded disk passed the lag with a few databases.
TEST(LazySync, SyncsTheFilesOfARoundAtOnce) {
  if (const std::string why = FuseUnavailable(); !why.empty()) FAIL() << why;
  const TempDir dir;
  constexpr size_t kFiles = 4;
  const Path mount_point = dir / "mnt";
  MakeDirs(mount_point);
  const HeldSyncs disk(mount_point, kFiles, 5s);
  for (size_t i = 0; i < kFiles; ++i) SyncSoon(mount_point / fmt::format("file-{}", i));
  SyncPendingNow();
  EXPECT_EQ(disk.MostAtOnce(), kFiles);
}

// However many file systems the files of a round lie on, it syncs them on a bounded number of threads: 16.
TEST(LazySync, ARoundSyncsOnABoundedNumberOfThreads) {
  if (const std::string why = FuseUnavailable(); !why.empty()) FAIL() << why;
  const TempDir dir;
  constexpr size_t kFiles = 16;  // as many as a file system has synced one by one, on each of two
  HeldTogether together;
  std::vector<std::unique_ptr<HeldSyncs>> disks;
  for (int i = 0; i < 2; ++i) {
    const Path mount_point = dir / fmt::format("mnt-{}", i);
    MakeDirs(mount_point);
    disks.push_back(std::make_unique<HeldSyncs>(mount_point, kFiles, 5s, &together));
  }
  for (int i = 0; i < 2; ++i) {
    for (size_t file = 0; file < kFiles; ++file) SyncSoon(dir / fmt::format("mnt-{}/file-{}", i, file));
  }
  SyncPendingNow();
  EXPECT_EQ(together.most, 16u);
  for (const auto& disk : disks) EXPECT_EQ(disk->MostAtOnce(), kFiles) << "each file system's syncs still at once";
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

// A sync that does not return, as on a dead network disk, holds up an exit or a live upgrade only so long, and the log
// says what was left behind: what it was to sync has been written, and the system writes it back if the disk returns.
TEST(LazySync, WhatWaitsForThemGivesUpOnASyncThatDoesNotReturn) {
  if (const std::string why = FuseUnavailable(); !why.empty()) FAIL() << why;
  const TempDir dir;
  const Path mount_point = dir / "mnt";
  MakeDirs(mount_point);
  const LogCapture log;
  std::atomic<bool> returned = false;
  std::thread exiting;
  {
    const HeldSyncs dead(mount_point, 2, 1h);  // holds file-0's sync until file-1's comes, which never does
    SyncSoon(mount_point / "file-0");
    exiting = std::thread([&] {
      SyncPendingNow(200ms);
      returned = true;
    });
    EXPECT_TRUE(Eventually([&] { return returned.load(); }));
    EXPECT_EQ(dead.MostAtOnce(), 1u);
  }  // the held sync fails as the file system goes
  exiting.join();
  EXPECT_THAT(log.text(), HasSubstr("a sync has not returned"));
  SyncPendingNow();
}

}  // namespace
}  // namespace orvane
