#include "base/lazy_sync.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/io.h"
#include "base/testing/testing.h"

namespace orvane {
namespace {

// How many syncs some file systems hold between them.
struct HeldTogether {
  std::atomic<size_t> now = 0, most = 0;
};

// A file system (FUSE, served by a thread of this process) of a few empty files, "file-0" on, that holds each sync it
// is asked for until every file's is, or until it has waited `patience`: it counts how many syncs it held at once, and
// those that it holds in `together` with others.
class HeldSyncs {
 public:
  HeldSyncs(const Path& mount_point, size_t files, Duration patience, HeldTogether* together = nullptr)
      : mount_point_(mount_point), files_(files), patience_(patience), together_(together) {
    if (!fuse_) ThrowErrno("open /dev/fuse");
    const std::string options = fmt::format("fd={},rootmode=40000,user_id=0,group_id=0", fuse_.get());
    if (::mount("held-syncs", mount_point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) < 0) {
      ThrowErrno("mount a FUSE file system");
    }
    server_ = std::thread([this] { serve(); });
  }
  ~HeldSyncs() {
    ::umount2(mount_point_.c_str(), MNT_DETACH);
    stop_ = true;
    server_.join();
  }

  size_t MostAtOnce() const { return most_at_once_; }

 private:
  void serve() {
    std::vector<char> buffer(1 << 20);
    std::vector<uint64_t> held;
    Instant first_held;
    while (!stop_) {
      if (!held.empty() && (held.size() == files_ || MonotonicNow() >= first_held + patience_)) {
        if (together_) together_->now -= held.size();
        for (const uint64_t unique : held) reply(unique, 0, nullptr, 0);
        held.clear();
      }
      pollfd ready{.fd = fuse_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 50) <= 0 || !(ready.revents & POLLIN)) continue;
      const ssize_t got = ::read(fuse_.get(), buffer.data(), buffer.size());
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;  // an interrupted request, or the end
      const auto& in = *reinterpret_cast<const fuse_in_header*>(buffer.data());
      const char* body = buffer.data() + sizeof(in);
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = FUSE_KERNEL_MINOR_VERSION;
          out.max_readahead = reinterpret_cast<const fuse_init_in*>(body)->max_readahead;
          out.max_write = 4096;
          reply(in.unique, 0, &out, sizeof(out));
          break;
        }
        case FUSE_LOOKUP: {
          const std::string_view name(body);
          const auto index = name.starts_with("file-") ? ParseInt<size_t>(name.substr(5)) : std::nullopt;
          if (!index || *index >= files_) {
            reply(in.unique, -ENOENT, nullptr, 0);
            break;
          }
          fuse_entry_out out{};
          out.nodeid = FUSE_ROOT_ID + 1 + *index;
          out.attr = attributes(out.nodeid);
          reply(in.unique, 0, &out, sizeof(out));
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out out{};
          out.attr = attributes(in.nodeid);
          reply(in.unique, 0, &out, sizeof(out));
          break;
        }
        case FUSE_OPEN: {
          fuse_open_out out{};
          out.fh = in.nodeid;
          reply(in.unique, 0, &out, sizeof(out));
          break;
        }
        case FUSE_FSYNC:
          if (held.empty()) first_held = MonotonicNow();
          held.push_back(in.unique);
          most_at_once_ = std::max<size_t>(most_at_once_, held.size());
          if (together_) {
            const size_t now = ++together_->now;
            for (size_t most = together_->most; most < now && !together_->most.compare_exchange_weak(most, now);) {
            }
          }
          break;
        case FUSE_FLUSH:
        case FUSE_RELEASE:
          reply(in.unique, 0, nullptr, 0);
          break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
          break;  // answered by no reply
        default:
          reply(in.unique, -ENOSYS, nullptr, 0);
      }
    }
  }

  static fuse_attr attributes(uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0700 : S_IFREG | 0600;
    attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
    attr.blksize = 4096;
    return attr;
  }

  void reply(uint64_t unique, int error, const void* body, size_t size) {
    fuse_out_header header{
        .len = static_cast<uint32_t>(sizeof(fuse_out_header) + size), .error = error, .unique = unique};
    std::string out(reinterpret_cast<const char*>(&header), sizeof(header));
    out.append(static_cast<const char*>(body), size);
    (void)!::write(fuse_.get(), out.data(), out.size());
  }

  const Path mount_point_;
  const size_t files_;
  const Duration patience_;
  HeldTogether* const together_;
  const Fd fuse_{::open("/dev/fuse", O_RDWR | O_CLOEXEC)};
  std::atomic<bool> stop_ = false;
  std::atomic<size_t> most_at_once_ = 0;
  std::thread server_;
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
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system needs root";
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
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system needs root";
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

}  // namespace
}  // namespace orvane
