#include "team/tidy/run.h"

#include "base/crypto.h"
#include "team/memory/files.h"
#include "team/memory/journal.h"
#include "team/tidy/prompt.h"

namespace orvane::team {
namespace {

std::string requestedModel(const Employee& employee) {
  return FirstNonEmpty({Trim(employee.memory_tidy().model()), employee.agent() == "claude" ? "haiku" : ""});
}

std::string defaultTidySummary(const api::MemoryJournalEntry& entry) {
  Strings parts;
  if (entry.facts_added()) parts.push_back(fmt::format("+{} added", entry.facts_added()));
  if (entry.facts_filed()) parts.push_back(fmt::format("{} filed", entry.facts_filed()));
  if (entry.facts_removed()) parts.push_back(fmt::format("-{} removed", entry.facts_removed()));
  if (entry.readd_pruned()) parts.push_back(fmt::format("{} guarded", entry.readd_pruned()));
  return parts.empty() ? "Memory already clean" : "Tidied memory: " + Join(parts, ", ");
}

}  // namespace

TidyRun::TidyRun(Office& office, Roster& roster, MemoryTracker& memory, const std::string& employee_id,
                 std::optional<Time> slot)
    : office_(office),
      roster_(roster),
      memory_(memory),
      slot_(slot),
      started_(office.clock.Now()),
      employee_(roster.Load(employee_id)),
      folder_(office.FolderOf(employee_id)) {
  EnsureMemoryFile(folder_);
  // The agent is given the whole index and answers the whole of the new one, which is no use beyond a size.
  try {
    old_memory_ = ReadMemoryIndex(folder_);
  } catch (const Error& error) {
    if (!error.Is(ErrTooLarge)) throw;
    throw Error(Code::kFailedPrecondition,
                "MEMORY.md is larger than {} MiB, more than a tidy-up can work on: shorten it, for instance by moving "
                "notes into files in its memory folder, and try again",
                kMaxMemoryIndexBytes / MiB);
  }
  record_.before_hash = record_.after_hash = Sha256Hex(old_memory_);
  record_.cursor_from = record_.cursor_to = office.store.TidyCursor(employee_id);

  api::MemoryJournalEntry& entry = record_.entry;
  entry.set_id(NewUuid());
  entry.set_employee_id(employee_id);
  entry.set_trigger(slot ? api::MEMORY_JOURNAL_TRIGGER_SCHEDULED : api::MEMORY_JOURNAL_TRIGGER_MANUAL);
  entry.set_agent(employee_.agent());
  entry.set_model(requestedModel(employee_));
  entry.set_started_at_ms(UnixMs(started_));
}

api::MemoryJournalEntry TidyRun::Run(const Context& ctx, Duration timeout) {
  const TidyOutcome outcome = decide(ctx, timeout);
  record(outcome);
  if (outcome.status == api::MEMORY_JOURNAL_STATUS_SUCCEEDED) office_.host.Count("team.memory_tidy_applied");
  roster_.NotifyEmployee(employee_.id());
  return record_.entry;
}

TidyOutcome TidyRun::decide(const Context& ctx, Duration timeout) {
  const History history = CollectHistory(office_.data_dir, roster_.CurrentSegments(employee_.id()), TidySegmentLogPath);
  latest_offset_ = std::max(history.latest_offset, record_.cursor_from);
  const std::string transcript = SliceRedactedTranscript(history, record_.cursor_from);
  if (transcript.empty() && CountRawLines(old_memory_) <= kMaxMemoryIndexLines) {
    record_.cursor_to = latest_offset_;
    return TidyOutcome::Skipped("no_new_activity", "Skipped: no new messages since last tidy-up");
  }

  const std::string prompt = BuildTidyPrompt(employee_, old_memory_, ListMemoryTopics(folder_), transcript, started_);
  const TidyAnswer answer =
      AskTidyAgent(ctx, office_.host, {employee_.agent(), requestedModel(employee_), prompt, timeout}, started_);
  noteUsage(answer.reply);
  if (answer.failure) return *answer.failure;

  TidyProposal proposal;
  if (const auto error = Try([&] { proposal = ParseTidyProposal(answer.reply.json); })) {
    return TidyOutcome::Failed("invalid_proposal", error->message());
  }
  if (const auto rejection = ValidateTidyProposal(old_memory_, proposal)) {
    return {api::MEMORY_JOURNAL_STATUS_REJECTED, rejection->reason, rejection->reason + ": " + rejection->detail};
  }
  return applyProposal(ctx, proposal);
}

void TidyRun::noteUsage(const agents::ReplyOnlyResult& reply) {
  if (!reply.model.empty()) record_.entry.set_model(reply.model);
  record_.entry.set_input_tokens(reply.input_tokens);
  record_.entry.set_output_tokens(reply.output_tokens);
  record_.entry.set_cost_usd(reply.cost_usd);
}

TidyOutcome TidyRun::applyProposal(const Context& ctx, const TidyProposal& proposal) {
  const Permit lock = office_.employee_locks.Lock(ctx, employee_.id());
  const Permit gate = office_.send_gates.Lock(ctx, employee_.id());
  roster_.Load(employee_.id());  // the memory of one that was deleted meanwhile stays as it was left
  std::string current;
  const auto unread = Try([&] { current = ReadMemoryIndex(folder_); });
  if (unread && !unread->Is(ErrTooLarge)) throw *unread;
  if (unread || current != old_memory_) {
    record_.after_hash = unread ? "" : Sha256Hex(current);
    return TidyOutcome::Skipped("memory_changed_during_run", "Skipped: MEMORY.md changed while tidy-up was running");
  }

  Pruned result = PruneContent(NormalizeNewlines(proposal.new_memory_md), memory_.BlockedFacts(employee_.id()));
  if (!result.kept.empty() && !result.kept.ends_with('\n')) result.kept += '\n';

  // The index comes last: whatever fails, no fact has left it without a copy.
  const Time now = office_.clock.Now();
  Wrapping("append archive.md", [&] { AppendMemoryArchive(folder_, result.lines, now); });
  for (const auto& [topic, markdown] : proposal.file_to_topics) AppendTopicFile(folder_, topic, markdown, now);
  Wrapping("write MEMORY.md", [&] { WriteFileAtomic(folder_.MemoryFilePath(), result.kept); });

  noteChanges(proposal, result);
  return {api::MEMORY_JOURNAL_STATUS_SUCCEEDED, "",
          IsBlank(proposal.summary) ? defaultTidySummary(record_.entry) : proposal.summary};
}

void TidyRun::noteChanges(const TidyProposal& proposal, const Pruned& result) {
  api::MemoryJournalEntry& entry = record_.entry;
  FiledLines filed;
  std::set<std::string> topics;
  for (const auto& [topic, markdown] : proposal.file_to_topics) {
    filed.emplace_back(topic, CountRawLines(markdown));
    topics.insert(topic);
    entry.set_facts_filed(entry.facts_filed() + std::max<size_t>(1, MemoryFacts(markdown).size()));
  }
  const FactKeys before = MemoryFacts(old_memory_), after = MemoryFacts(result.kept);
  entry.mutable_topics()->Add(topics.begin(), topics.end());
  entry.set_facts_added(FactsNotIn(after, before).size());
  entry.set_facts_removed(FactsNotIn(before, after).size());
  entry.set_readd_pruned(result.lines.size());
  entry.set_diff_preview(BuildDiffPreview(old_memory_, result.kept, filed, result.lines));
  record_.after_hash = Sha256Hex(result.kept);
  record_.cursor_to = latest_offset_;
}

void TidyRun::record(const TidyOutcome& outcome) {
  api::MemoryJournalEntry& entry = record_.entry;
  entry.set_status(outcome.status);
  entry.set_reason(outcome.reason);
  entry.set_summary(SanitizeTidySummary(outcome.summary));
  entry.set_finished_at_ms(std::max(office_.clock.NowMs(), entry.started_at_ms()));

  const std::string& id = employee_.id();
  Store& store = office_.store;
  WarnOnFailure("team tidy: insert memory_journal failed", id, [&] { store.InsertMemoryJournal(record_); });
  WarnOnFailure("team tidy: append journal.jsonl failed", id, [&] { AppendMemoryJournalFile(folder_, record_); });
  WarnOnFailure("team tidy: set tidy cursor failed", id, [&] { store.SetTidyCursor(id, record_.cursor_to); });
  if (slot_) WarnOnFailure("team tidy: set last scheduled failed", id, [&] { store.SetTidyLastScheduled(id, *slot_); });
}

}  // namespace orvane::team
