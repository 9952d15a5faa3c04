/*
 * Remembers, per window, the memory snapshot last delivered to it, and turns facts that vanish
 * between two snapshots into a block list that is enforced on MEMORY.md. A delivery needs a
 * tracked window first, then Diff, then Commit, which moves the baseline and puts the removed
 * facts in the window and in the store. Pruning uses the union of both. The window map is locked
 * for single steps, not for a whole delivery.
 */
#include "team/memory/tracker.h"

#include "base/collections.h"
#include "base/crypto.h"
#include "base/files.h"
#include "team/memory/files.h"
#include "team/memory/journal.h"

namespace orvane::team {
namespace {

MemoryJournalRecord pruningRecord(const std::string& employee_id, std::string_view before, const Pruned& pruned,
                                  Time now) {
  MemoryJournalRecord record{.before_hash = Sha256Hex(before), .after_hash = Sha256Hex(pruned.kept)};
  api::MemoryJournalEntry& entry = record.entry;
  entry.set_id(NewUuid());
  entry.set_employee_id(employee_id);
  entry.set_trigger(api::MEMORY_JOURNAL_TRIGGER_READD_GUARD);
  entry.set_status(api::MEMORY_JOURNAL_STATUS_SUCCEEDED);
  entry.set_summary(fmt::format("Archived {} resurrected memory line(s) to memory/archive.md", pruned.lines.size()));
  entry.set_readd_pruned(pruned.lines.size());
  entry.set_diff_preview(BuildDiffPreview(before, pruned.kept, {}, pruned.lines));
  entry.set_started_at_ms(UnixMs(now));
  entry.set_finished_at_ms(UnixMs(now));
  return record;
}

}  // namespace

void MemoryTracker::EnsureSession(const std::string& window_id, const Segment& segment) {
  if (windows_.Lock()->contains(window_id)) return;
  const auto baseline = segment.memory_snapshot.empty() ? ReadMemorySnapshot(office_.FolderOf(segment.employee_id))
                                                        : SnapshotFromRaw(segment.memory_snapshot);
  // With no snapshot to start from, the window stays untracked: Diff reports no change for it, and
  // the next call tries again.
  if (!baseline) return;
  Window window{segment.employee_id, *baseline, tombstones(segment.employee_id)};
  // The lock was free while the file and the store were read, so another thread may have added the
  // window meanwhile. try_emplace then keeps that entry and whatever has been committed to it.
  windows_.Lock()->try_emplace(window_id, std::move(window));
}

void MemoryTracker::InitSession(const Segment& segment) {
  ForgetEmployee(segment.employee_id);
  // Unlike EnsureSession, this takes an empty snapshot as it is and does not turn to the file.
  Window window{segment.employee_id, SnapshotFromRaw(segment.memory_snapshot), tombstones(segment.employee_id)};
  windows_.Lock()->insert_or_assign(segment.window_id, std::move(window));
}

void MemoryTracker::ForgetEmployee(const std::string& employee_id) {
  std::erase_if(*windows_.Lock(), [&](const auto& item) { return item.second.employee_id == employee_id; });
}

MemoryDelta MemoryTracker::Diff(const std::string& window_id, const MemorySnapshot& current) const {
  const auto windows = windows_.Lock();
  const Window* window = Find(*windows, window_id);
  // The lock is held until the delta is made, because the window pointer leads into the map.
  return window ? FormatMemoryDelta(window->baseline, current) : MemoryDelta{};
}

void MemoryTracker::Commit(const std::string& window_id, Segment segment, const MemorySnapshot& current,
                           const MemoryDelta& delta) {
  // Baseline and blocked facts change under one lock, so no reader sees one without the other. A
  // window forgotten since its Diff is skipped, but the store is still updated.
  if (auto windows = windows_.Lock(); Window* window = Find(*windows, window_id)) {
    window->baseline = current;
    window->blocked.insert(delta.removed_facts.begin(), delta.removed_facts.end());
  }
  segment.memory_snapshot = current.raw;
  // The two saves fail separately. If the snapshot is not saved and tracking is later lost,
  // EnsureSession starts from the older one, and the same changes are reported again.
  WarnOnFailure("team: failed to persist memory tombstones", segment.employee_id,
                [&] { office_.store.SaveTombstones(segment.employee_id, delta.removed_facts, office_.clock.Now()); });
  WarnOnFailure("team: failed to record delivered memory snapshot", segment.employee_id,
                [&] { office_.store.UpdateSegmentMemory(segment); });
}

FactKeys MemoryTracker::BlockedFacts(const std::string& employee_id) const {
  FactKeys blocked = tombstones(employee_id);
  for (const auto windows = windows_.Lock(); const auto& [id, window] : *windows) {
    if (window.employee_id == employee_id) blocked.insert(window.blocked.begin(), window.blocked.end());
  }
  return blocked;
}

size_t MemoryTracker::PruneEmployeeMemory(const std::string& employee_id) {
  const FactKeys blocked = BlockedFacts(employee_id);
  if (blocked.empty()) return 0;
  const Folder folder = office_.FolderOf(employee_id);
  const std::string before = ReadMemoryIndex(folder);
  const Pruned pruned = PruneContent(before, blocked);
  if (pruned.lines.empty()) return 0;

  // The archive comes first, so that no line is ever lost.
  const Time now = office_.clock.Now();
  AppendMemoryArchive(folder, pruned.lines, now);
  // If this write fails, the lines stand in both files, and the error goes to the caller before
  // anything is journaled.
  WriteFileAtomic(folder.MemoryFilePath(), pruned.kept);
  // The file is already rewritten here, so a failed journal neither undoes that nor changes the
  // returned count.
  WarnOnFailure("team: record readdGuard journal failed", employee_id, [&] {
    const MemoryJournalRecord record = pruningRecord(employee_id, before, pruned, now);
    office_.store.InsertMemoryJournal(record);
    AppendMemoryJournalFile(folder, record);
  });
  roster_.NotifyEmployee(employee_id);
  return pruned.lines.size();
}

FactKeys MemoryTracker::tombstones(const std::string& employee_id) const {
  Strings keys;
  // When the load fails the keys stay empty, and BlockedFacts falls back on what the tracked
  // windows remember.
  WarnOnFailure("team: load memory tombstones failed", employee_id,
                [&] { keys = office_.store.LoadTombstones(employee_id, office_.clock.Now() - kTombstoneTTL); });
  return {keys.begin(), keys.end()};
}

}  // namespace orvane::team
