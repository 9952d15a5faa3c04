// What durability costs: a state file replaced so that a power cut leaves the old version or the new, against the same
// replace without a flush, and appends whose sync is left to the lazy syncer, against plain appends.

#include <fcntl.h>
#include <unistd.h>

#include "base/lazy_sync.h"
#include "base/testing/testing.h"
#include "report.h"

namespace orvane {
namespace {

constexpr int kReplaces = 200, kAppends = 20'000, kMarks = 1'000'000;

void plainReplace(const Path& path, std::string_view bytes) {
  const Path temporary = path.native() + ".tmp";
  File::Open(temporary, O_WRONLY | O_CREAT | O_TRUNC).Write(bytes);
  Rename(temporary, path);
}

// A round of the lazy syncer with many files waiting: one syncfs of their file system, which it takes beyond a few
// files, against an fdatasync for each. Each file has a line appended since its last sync.
void measureRounds(const TempDir& dir) {
  for (const int count : {8, 64, 256}) {
    std::vector<File> logs;
    for (int i = 0; i < count; ++i) logs.push_back(File::OpenForAppend(dir / fmt::format("round-{}.jsonl", i)));
    const auto append = [&] {
      for (File& log : logs) log.Write(std::string(200, 'l') + "\n");
    };
    bench::Runs syncfs_ms, each_ms;
    for (int round = 0; round < 5; ++round) {
      append();
      syncfs_ms.Add(1e3 * bench::BestSeconds([&] { ::syncfs(logs.front().fd()); }, 1));
      append();
      each_ms.Add(1e3 * bench::BestSeconds(
                            [&] {
                              for (const File& log : logs) ::fdatasync(log.fd());
                            },
                            1));
    }
    // A few files are cheaper one by one: syncfs writes whatever else the file system holds too.
    if (count > 16) {
      bench::Report(fmt::format("a round of {} waiting files, syncfs", count), syncfs_ms, "ms", "an fdatasync each",
                    each_ms, bench::AtMost(1));
    } else {
      fmt::print("  a round of {} files: syncfs {:.1f} ms ({}), an fdatasync each {:.1f} ms ({})\n", count,
                 syncfs_ms.Median(), syncfs_ms.Spread(), each_ms.Median(), each_ms.Spread());
    }
    append();
    for (const File& log : logs) SyncSoon(log);
    const Instant start = MonotonicNow();
    SyncPendingNow();
    fmt::print("  the syncer's round of {} files took {:.1f} ms\n", count, Seconds(MonotonicNow() - start) * 1e3);
  }
}

void measure() {
  // On the disk that holds the data, not in a tmpfs.
  const TempDir dir;
  const std::string record(KiB, 'r');
  const Path durable = dir / "durable.json", plain = dir / "plain.json";
  bench::Runs durable_us, plain_us;
  for (int round = 0; round < 5; ++round) {
    durable_us.Add(1e6 / kReplaces *
                   bench::BestSeconds(
                       [&] {
                         for (int i = 0; i < kReplaces; ++i) WriteFileAtomic(durable, record);
                       },
                       1));
    plain_us.Add(1e6 / kReplaces *
                 bench::BestSeconds(
                     [&] {
                       for (int i = 0; i < kReplaces; ++i) plainReplace(plain, record);
                     },
                     1));
  }
  // One for each change that a client makes: a replace of 20 plain ones is still a moment on an SSD.
  bench::Report("durable replace of a 1 KiB state file", durable_us, "us", "the replace without fsync", plain_us,
                bench::AtMost(20));
  fmt::print("  that is {:.0f} durable replaces a second on this disk\n", 1e6 / durable_us.Median());

  const std::string line(200, 'l');
  bench::Runs synced_us, unsynced_us, slot_ns, soon_ns;
  for (int round = 0; round < 5; ++round) {
    File synced = File::OpenForAppend(dir / "synced.jsonl"), unsynced = File::OpenForAppend(dir / "unsynced.jsonl");
    File slotted = File::OpenForAppend(dir / "slotted.jsonl");
    // Each round begins with no sync waiting, as a window's marks do once the syncer's round before them is over, so
    // that the sync of the last round's appends, on a disk that takes its time, does not run under this one's marks
    // and appends.
    SyncPendingNow();
    slotted.Write(line);
    SyncSlot slot;
    slot_ns.Add(1e9 / kMarks *
                bench::BestSeconds(
                    [&] {
                      for (int i = 0; i < kMarks; ++i) slot.Soon(slotted);
                    },
                    1));
    soon_ns.Add(1e9 / kMarks *
                bench::BestSeconds(
                    [&] {
                      for (int i = 0; i < kMarks; ++i) SyncSoon(slotted);
                    },
                    1));
    synced_us.Add(1e6 / kAppends *
                  bench::BestSeconds(
                      [&] {
                        for (int i = 0; i < kAppends; ++i) {
                          synced.Write(line);
                          SyncSoon(synced);
                        }
                      },
                      1));
    unsynced_us.Add(1e6 / kAppends *
                    bench::BestSeconds(
                        [&] {
                          for (int i = 0; i < kAppends; ++i) unsynced.Write(line);
                        },
                        1));
  }
  bench::Report("append of a 200-byte line, synced within 1 s", synced_us, "us", "a plain append", unsynced_us,
                bench::AtMost(3));
  // A window's output marks its file after each append: through its slot, the file is looked up once a round rather
  // than at each mark, and a mark costs one atomic load until the round takes the file. What the append itself costs
  // is alike either way, and so is a mark while the syncer's thread syncs the file, whoever asked for it: in runs whose
  // marks met the round of the appends before them, on a busy disk, the slot's came to some 200 ns against 260.
  bench::Report("a written file marked for the syncer, SyncSlot", slot_ns, "ns", "SyncSoon at each append", soon_ns,
                bench::AtMost(0.5));
  measureRounds(dir);
}

}  // namespace
}  // namespace orvane

int main() { orvane::measure(); }
