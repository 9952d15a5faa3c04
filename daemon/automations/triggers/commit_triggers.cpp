/*
 * Starts runs when a branch has moved and come to rest, keeping its progress in a stored watch for
 * each automation and branch. WatchCommits goes through the armed triggers, watchBranch compares
 * the branch's head with the two in the watch, and fire works out the range and asks for a run.
 * Git is started only in commitEvent, once a range is due.
 */
#include "automations/triggers/commit_triggers.h"

#include "automations/triggers/trigger_inputs.h"
#include "base/collections.h"
#include "runs/git.h"

namespace orvane::automations {
namespace {

constexpr size_t kMaxEventFiles = 200;

Duration quietPeriodOf(const api::CommitTrigger& trigger) {
  const uint32_t seconds = trigger.quiet_seconds();
  return (seconds ? std::min(seconds, flow::kMaxQuietSeconds) : flow::kDefaultQuietSeconds) * 1s;
}

bool pathMatches(std::string_view pattern, std::string_view file) {
  if (!pattern.ends_with("/**")) return MatchGlob(pattern, file);
  return file == TrimSuffix(pattern, "/**") || file.starts_with(TrimSuffix(pattern, "**"));
}

}  // namespace

// False when either list is empty, so a caller for whom no patterns means every path must check
// that first.
bool AnyPathMatches(const Strings& patterns, const Strings& files) {
  return std::ranges::any_of(files, [&](const std::string& file) {
    return std::ranges::any_of(patterns, [&](const std::string& pattern) { return pathMatches(pattern, file); });
  });
}

bool CommitTriggers::WatchCommits(const Context& ctx) {
  std::vector<Record> armed;
  if (!log::TryOrWarn([&] { armed = core_.store.automations.Armed(); },
                      "automations: автоматизации для commit-триггеров не прочитаны")) {
    // Leaves before KeepOnly, which would drop every watch if given the empty set.
    return true;  // to be read again on the next pass
  }
  std::set<WatchKey> keys;
  std::map<std::string, Path> repositories;  // of each Space, asked for once
  for (const Record& record : armed) {
    const SpecRef spec = core_.specs.Of(record.automation);
    if (!spec->multi_step()) continue;
    for (const api::Trigger& trigger : spec->workflow->triggers()) {
      if (!trigger.has_commit()) continue;
      // A pass cut short drops no watch: commits made while the daemon is away must still be noticed.
      if (ctx.Done()) return true;
      const WatchKey key{record.automation.id(), FirstNonEmpty({Trim(trigger.commit().branch()), "HEAD"})};
      // Added before the repository is looked up, so a watch outlasts a time when its Space or
      // branch cannot be read.
      keys.insert(key);
      const std::string& space = record.automation.workspace_id();
      if (!repositories.contains(space))
        repositories[space] = core_.host.PlaceOf(ctx, space).value_or(Place()).repo_dir;
      if (repositories[space].empty()) continue;
      log::TryOrWarn(
          [&] {
            watchBranch({record, trigger, key, repositories[space]});
          },
          "automations: состояние commit-триггера не прочитано", "automation", key.automation_id);
    }
  }
  core_.store.watches.KeepOnly(keys);
  return !keys.empty();
}

// Say `last` is A and the head becomes B: B is stored as pending, with the time. If it then
// becomes C, C replaces it and the wait starts over. Once C has stood for the quiet period and the
// automation has no active run, A..C is fired. While a run is active the watch is left alone, so
// later passes try again and newer commits join the same range.
void CommitTriggers::watchBranch(const Watched& watched) {
  const api::CommitTrigger& commit = watched.trigger.commit();
  std::string head;
  // An unreadable head, such as a detached HEAD or a missing branch, leaves the watch untouched
  // for a later pass.
  if (Try([&] { head = heads_.RefHead(watched.repository, Trimmed(commit.branch())); })) return;

  WatchTable& watches = core_.store.watches;
  const auto watch = watches.Get(watched.key);
  if (!watch || head == watch->last) {
    // The first sight of a branch only notes its head, so commits already there start nothing. A
    // branch back at `last` loses its pending head. Otherwise nothing is written.
    if (!watch || !watch->pending.empty()) watches.Put(watched.key, {.last = head});
  } else if (head != watch->pending) {
    watches.Put(watched.key, {watch->last, head, core_.clock.NowMs()});
  } else if (core_.clock.Now() - FromUnixMs(watch->changed_at_ms) >= quietPeriodOf(commit) &&
             !core_.store.runs.Active(watched.key.automation_id)) {
    fire(watched, watch->last, head);
  }
}

void CommitTriggers::fire(const Watched& watched, const std::string& last, const std::string& head) {
  const auto event = commitEvent(watched, last, head);
  // Makes the head the new `last` and clears the pending one. It is also handed over as
  // `also_store`, to be done when the run is stored.
  const auto settle = [&] { core_.store.watches.Put(watched.key, {.last = head}); };
  if (!event) return settle();
  const RunRequest request{
      .trigger = api::RUN_TRIGGER_COMMIT,
      .caller = "commit",
      .inputs = RenderTriggerInputs(watched.trigger, *event),
      .event = *event,
      .also_store = [&](const api::Run&) { settle(); },
  };
  if (!log::TryOrWarn([&] { admission_.Admit(watched.record, request); }, "automations: прогон по коммитам не запущен",
                      "automation", watched.key.automation_id)) {
    // A failed admission gives up the range too, or each later pass would try it again.
    settle();
  }
}

// Nothing when the change does not count: the branch went back, or no watched path changed.
std::optional<TextMap> CommitTriggers::commitEvent(const Watched& watched, const std::string& last,
                                                   const std::string& head) {
  const runs::Git git;
  std::string from;
  // For a branch that simply moved forward this is `last` itself; for a rewritten one it is the
  // point where old and new history part.
  Try([&] { from = git.MergeBase(watched.repository, last, head); });
  if (!IsCommitId(from)) from = head + "~1";  // the old head is gone, as after a forced push
  // The head is then an ancestor of `last`: the branch went back and has nothing new.
  if (from == head) return std::nullopt;

  uint32_t count = 0;
  Strings files;
  // Failures here are tolerated: the count stays 0 and the files stay empty. With watched paths,
  // an empty list means that the change does not count.
  Try([&] { count = git.CommitsAhead(watched.repository, from, head); });
  Try([&] { files = git.ChangedFiles(watched.repository, from, head); });
  const api::CommitTrigger& commit = watched.trigger.commit();
  if (!commit.paths().empty() && !AnyPathMatches({commit.paths().begin(), commit.paths().end()}, files)) {
    return std::nullopt;
  }
  // Cut only after the paths are matched, so a match beyond the 200th file still counts.
  if (files.size() > kMaxEventFiles) files.resize(kMaxEventFiles);
  return TextMap{
      {"kind", "commit"},
      {"branch", watched.key.branch == "HEAD" ? "" : watched.key.branch},
      {"from", from},
      {"to", head},
      {"range", from + ".." + head},
      {"count", std::to_string(count)},
      {"files", Join(files, "\n")},
  };
}

}  // namespace orvane::automations
