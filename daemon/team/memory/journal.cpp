/*
 * Writes the record of a tidy-up as one JSON line at the end of the journal, and prepares the
 * short texts that such a record holds. The summary and the diff preview are masked and shortened
 * by their own functions. The append writes what it is given and masks nothing, so those functions
 * have to run first.
 */
#include "team/memory/journal.h"

#include "base/json.h"
#include "base/lazy_sync.h"
#include "chat/redact.h"
#include "team/memory/lines.h"
#include "team/text.h"

namespace orvane::team {
namespace {

constexpr size_t kMaxDiffPreviewBytes = 4 * KiB;

// After a whole line, unless that would waste half of the room.
std::string truncatePreview(std::string_view text) {
  constexpr std::string_view kNote = "\n… (truncated)";
  if (text.size() <= kMaxDiffPreviewBytes) return std::string(text);
  // Room for the note is set aside first, so the result stays within the limit with the note
  // included.
  text = FirstBytes(text, kMaxDiffPreviewBytes - kNote.size());
  // The note takes 16 bytes, which leaves 4080 for text. A last newline at 3000 ends the text
  // there; one at 1000 lies before the middle, 2040, so the line is cut instead.
  if (const size_t end = text.rfind('\n'); end != text.npos && end > text.size() / 2) text = text.substr(0, end);
  return fmt::format("{}{}", text, kNote);
}

// "MEMORY_JOURNAL_STATUS_FAILED" gives "failed".
std::string word(std::string_view enum_name, std::string_view prefix) { return ToLower(TrimPrefix(enum_name, prefix)); }

// Only ever written.
struct JournalLine {
  // Only a reference, so the record has to outlive the encoding.
  const MemoryJournalRecord& record;

  void Fields(json::Fields& field) {
    const api::MemoryJournalEntry& entry = record.entry;
    const auto always = [&](std::string_view name, auto value) { field(name, value); };
    // Empty and zero values are left out, so a reader has to take a missing field as such: no cost
    // gives no "cost_usd", while no added facts still give "facts_added" with 0.
    const auto if_set = [&](std::string_view name, auto value) { field(name, value, json::kOmitEmpty); };
    always("id", entry.id());
    always("employee_id", entry.employee_id());
    // The words come from the enum's own names, so renaming a value there changes what new lines
    // say.
    always("trigger", word(MemoryJournalTrigger_Name(entry.trigger()), "MEMORY_JOURNAL_TRIGGER_"));
    always("status", word(MemoryJournalStatus_Name(entry.status()), "MEMORY_JOURNAL_STATUS_"));
    if_set("reason", entry.reason());
    if_set("summary", entry.summary());
    always("facts_added", entry.facts_added());
    always("facts_filed", entry.facts_filed());
    always("facts_removed", entry.facts_removed());
    always("readd_pruned", entry.readd_pruned());
    if_set("topics", Strings(entry.topics().begin(), entry.topics().end()));
    if_set("diff_preview", entry.diff_preview());
    if_set("agent", entry.agent());
    if_set("model", entry.model());
    if_set("input_tokens", entry.input_tokens());
    if_set("output_tokens", entry.output_tokens());
    if_set("cost_usd", entry.cost_usd());
    if_set("before_hash", record.before_hash);
    if_set("after_hash", record.after_hash);
    if_set("cursor_from", record.cursor_from);
    if_set("cursor_to", record.cursor_to);
    always("started_at_ms", entry.started_at_ms());
    always("finished_at_ms", entry.finished_at_ms());
  }
};

}  // namespace

// Masked before it is shortened, so that a secret cannot escape by being cut.
std::string SanitizeTidySummary(std::string_view summary) { return PreviewLine(chat::Redact(Trim(summary))); }

std::string BuildDiffPreview(std::string_view before, std::string_view after, const FiledLines& filed,
                             const Strings& pruned_lines) {
  const LineDiff diff = DiffMemoryLines(SignificantLines(before), SignificantLines(after));
  Strings lines;
  for (const std::string& line : diff.removed) lines.push_back("- " + line);
  for (const std::string& line : diff.added) lines.push_back("+ " + line);
  // Three lines filed under "go" give "> memory/go.md (+3 lines)".
  for (const auto& [topic, count] : filed) lines.push_back(fmt::format("> memory/{}.md (+{} lines)", topic, count));
  for (const std::string& line : pruned_lines) lines.push_back("! archived (re-add guard): " + line);
  // Masking the joined text before the cut catches a secret that would straddle the limit, and the
  // size is then measured on the text that is kept.
  return truncatePreview(chat::Redact(Join(lines, "\n")));
}

void AppendMemoryJournalFile(const Folder& folder, const MemoryJournalRecord& record) {
  // Opening a file for appending can create the file but not its folder.
  Wrapping("team: create journal dir", [&] { MakeDirs(folder.MemoryTopicDir()); });
  File file = Wrapping("team: open journal.jsonl", [&] { return File::OpenForAppend(folder.MemoryJournalPath()); });
  // The newline goes out in the same write as the record. Newlines inside values are escaped by
  // JSON, so each record stays on one line.
  Wrapping("team: write journal.jsonl", [&] { file.Write(json::Encode(JournalLine{record}) + "\n"); });
  SyncSoon(file);
}

}  // namespace orvane::team
