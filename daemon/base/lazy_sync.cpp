#include "base/lazy_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/tasks.h"

namespace orvane {
namespace {

// A file waits at most this long for its turn; the sync itself takes the rest of the lag.
constexpr Duration kSyncPeriod = kAppendSyncLag / 2;

// Beyond this many files of one file system in a round, one syncfs of it replaces their fdatasyncs, which one after
// another could take longer than the lag on a slow disk (see files_bench).
constexpr size_t kSyncEachAtMost = 16;

// A round syncs on this many threads at most, however many file systems its files lie on.
constexpr size_t kSyncThreadsAtMost = 16;

using Waiting = std::shared_ptr<std::atomic<bool>>;

// Says a kind of failure once in the process's life.
class Once {
 public:
  template <class... Args>
  void Warn(std::string_view message, const Args&... args) noexcept {
    if (said_.exchange(true)) return;
    try {
      log::Warn(message, args...);
    } catch (...) {
    }
  }

 private:
  std::atomic<bool> said_ = false;
};

Once not_synced, not_taken;

class Syncer {
 public:
  Syncer() {
    tasks_.Go("lazy-sync", [this](const Context& ctx) { run(ctx); });
  }

  void Add(const File& file, const Waiting& waiting) {
    const FileInfo info = file.Info();
    auto state = state_.Lock();
    if (const auto entry = state->files.find({info.device, info.inode}); entry != state->files.end()) {
      if (waiting && !entry->second.waiting) (entry->second.waiting = waiting)->store(true);
      return;
    }
    // A description of its own, not a duplicate: a duplicate would keep the file's flock after its owner closed it.
    Fd own(TEMP_FAILURE_RETRY(::open(fmt::format("/proc/self/fd/{}", file.fd()).c_str(), O_RDONLY | O_CLOEXEC)));
    if (!own) {
      // Out of descriptors, say: its turn opens it by its name, on the syncer's thread rather than the writer's.
      if (file.path().empty()) throw Error::System(errno, "reopen a written file");
      return add(*state, file.path().native());
    }
    if (waiting) waiting->store(true);
    state->files.emplace(std::pair(info.device, info.inode), Entry{std::move(own), waiting});
    due(*state);
  }

  void Add(const Path& path) {
    auto state = state_.Lock();
    add(*state, path.native());
  }

  // On the calling thread, after any round under way.
  void SyncAll() {
    const std::lock_guard round(round_);
    syncRound(take());
  }

  size_t Pending() const {
    const auto state = state_.Lock();
    return state->files.size() + state->paths.size();
  }

 private:
  struct Entry {
    Fd fd;
    Waiting waiting;  // a writer's slot, cleared once the round has the file
  };
  struct Round {
    std::map<std::pair<uint64_t, uint64_t>, Entry> files;
    std::set<std::string> paths;
  };
  struct State : Round {
    Instant due;
    bool empty() const { return files.empty() && paths.empty(); }
  };

  void add(State& locked, std::string path) {
    if (locked.paths.insert(std::move(path)).second) due(locked);
  }

  void due(State& locked) {
    if (locked.files.size() + locked.paths.size() == 1) locked.due = MonotonicNow() + kSyncPeriod;
    more_.NotifyAll();
  }

  // A write that comes after this finds its slot cleared, and waits for the next round.
  Round take() {
    auto state = state_.Lock();
    Round round{std::exchange(state->files, {}), std::exchange(state->paths, {})};
    for (auto& [key, entry] : round.files) {
      if (entry.waiting) entry.waiting->store(false);
    }
    return round;
  }

  void run(const Context& ctx) {
    for (;;) {
      auto state = state_.Lock();
      more_.Wait(ctx, state, [&] { return !state->empty(); });
      if (state->empty()) return;
      const Instant due = state->due;
      state.unlock();
      ctx.Sleep(due - MonotonicNow());
      SyncAll();
      if (ctx.Done()) return;
    }
  }

  // Each file of a file system alone, or the whole file system at once when it has many.
  static void syncRound(Round round) {
    std::map<uint64_t, std::vector<int>> by_device;
    for (const auto& [key, entry] : round.files) by_device[key.first].push_back(entry.fd.get());
    std::vector<Fd> opened;
    for (const std::string& path : round.paths) {
      Fd fd(TEMP_FAILURE_RETRY(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)));
      struct stat info;
      if (!fd || ::fstat(fd.get(), &info) < 0) {
        if (errno != ENOENT) not_synced.Warn("written file not synced", "err", Error::System(errno, "open " + path));
        continue;
      }
      by_device[info.st_dev].push_back(fd.get());
      opened.push_back(std::move(fd));
    }
    std::vector<std::pair<int, bool>> syncs;  // a file, and whether its whole file system goes with it
    for (const auto& [device, fds] : by_device) {
      if (fds.size() > kSyncEachAtMost) {
        syncs.emplace_back(fds.front(), true);
      } else {
        for (const int fd : fds) syncs.emplace_back(fd, false);
      }
    }
    syncAtOnce(syncs);
  }

  // The syncs of a round at the same time, on kSyncThreadsAtMost threads at most, so that the round takes about as long
  // as its slowest rather than all of them one after another, which on a loaded disk passes the lag with a few files
  // (and a journalling file system meets syncs that wait together with one commit). What finds no thread of its own is
  // synced on this one.
  static void syncAtOnce(const std::vector<std::pair<int, bool>>& syncs) {
    std::atomic<size_t> next = 0;
    const auto work = [&](size_t) {
      for (size_t i; (i = next++) < syncs.size();) {
        const auto [fd, whole] = syncs[i];
        check(whole ? ::syncfs(fd) : ::fdatasync(fd), whole ? "syncfs" : "fdatasync");
      }
    };
    Try([&] { InParallel(std::min(syncs.size(), kSyncThreadsAtMost), work); });
    work(0);
  }

  static void check(int result, const char* operation) {
    if (result < 0) not_synced.Warn("written file not synced", "err", Error::System(errno, operation));
  }

  Guarded<State> state_;
  Condition more_;
  std::mutex round_;  // held through a round, so that SyncAll waits for one under way
  TaskGroup tasks_;
};

std::atomic<Syncer*> started = nullptr;

Syncer& syncer() {
  // Never destroyed: files may be written until the process ends.
  static Syncer* const syncer = started = new Syncer;
  return *syncer;
}

// The write itself succeeded, and stays a success: what is not taken reaches the disk when the system writes it back.
template <class Action>
void taking(const Action& action) noexcept {
  try {
    action();
  } catch (...) {
    try {
      not_taken.Warn("written file left to the system to sync", "err", Error::Current());
    } catch (...) {
    }
  }
}

}  // namespace

void SyncSoon(const File& file) noexcept {
  taking([&] { syncer().Add(file, nullptr); });
}

void SyncSoon(const Path& path) noexcept {
  taking([&] { syncer().Add(path); });
}

void SyncSlot::slow(const File& file) noexcept {
  taking([&] {
    if (!waiting_) waiting_ = std::make_shared<std::atomic<bool>>(false);
    syncer().Add(file, waiting_);
  });
}

void SyncPendingNow(Duration patience) noexcept {
  Syncer* const syncer = started;
  if (!syncer) return;
  taking([&] {
    // On a thread that no group joins: a sync stuck in the system can be neither cancelled nor joined. It ends with the
    // process, or with the image that replaces it.
    const auto done = std::make_shared<Latch>();
    std::thread([syncer, done] {
      taking([&] { syncer->SyncAll(); });
      done->Set();
    }).detach();
    if (!done->Wait(Timeout(patience))) {
      log::Warn(
          "a sync has not returned; going on without it: what it holds was written and reaches the disk when "
          "the system writes it back",
          "waited", patience);
    }
  });
}

size_t PendingSyncs() noexcept {
  const Syncer* const syncer = started;
  return syncer ? syncer->Pending() : 0;
}

}  // namespace orvane
