#include "base/lazy_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>

#include "base/log.h"
#include "base/tasks.h"

namespace orvane {
namespace {

// A file waits at most this long for its turn; the sync itself takes the rest of the lag.
constexpr Duration kSyncPeriod = kAppendSyncLag / 2;

class Syncer {
 public:
  Syncer() {
    tasks_.Go("lazy-sync", [this](const Context& ctx) { run(ctx); });
  }

  void Add(const File& file) {
    const FileInfo info = file.Info();
    auto state = state_.Lock();
    if (state->files.contains({info.device, info.inode})) return;
    // A description of its own, not a duplicate: a duplicate would keep the file's flock after its owner closed it.
    Fd own(TEMP_FAILURE_RETRY(::open(fmt::format("/proc/self/fd/{}", file.fd()).c_str(), O_RDONLY | O_CLOEXEC)));
    if (!own) {
      state.unlock();
      return sync(file.fd());
    }
    state->files.emplace(std::pair(info.device, info.inode), std::move(own));
    due(*state);
  }

  void Add(const Path& path) {
    auto state = state_.Lock();
    if (state->paths.insert(path.native()).second) due(*state);
  }

 private:
  struct State {
    std::map<std::pair<uint64_t, uint64_t>, Fd> files;
    std::set<std::string> paths;
    Instant due;
    bool empty() const { return files.empty() && paths.empty(); }
  };

  void due(State& locked) {
    if (locked.files.size() + locked.paths.size() == 1) locked.due = MonotonicNow() + kSyncPeriod;
    more_.NotifyAll();
  }

  void run(const Context& ctx) {
    for (;;) {
      auto state = state_.Lock();
      more_.Wait(ctx, state, [&] { return !state->empty(); });
      if (state->empty()) return;
      const Instant due = state->due;
      state.unlock();
      ctx.Sleep(due - MonotonicNow());
      state.lock();
      const auto files = std::exchange(state->files, {});
      const auto paths = std::exchange(state->paths, {});
      state.unlock();
      for (const auto& [key, fd] : files) sync(fd.get());
      for (const std::string& path : paths) {
        const Fd fd(TEMP_FAILURE_RETRY(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)));
        if (fd) sync(fd.get());
      }
      if (ctx.Done()) return;
    }
  }

  void sync(int fd) {
    if (::fdatasync(fd) == 0 || failed_.exchange(true)) return;
    log::Warn("written file not synced", "err", Error::System(errno, "fdatasync"));  // said once
  }

  Guarded<State> state_;
  Condition more_;
  std::atomic<bool> failed_ = false;
  TaskGroup tasks_;
};

Syncer& syncer() {
  // Never destroyed: files may be written until the process ends.
  static Syncer* const syncer = new Syncer;
  return *syncer;
}

}  // namespace

void SyncSoon(const File& file) { syncer().Add(file); }

void SyncSoon(const Path& path) { syncer().Add(path); }

}  // namespace orvane
