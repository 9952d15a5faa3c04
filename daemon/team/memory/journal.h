// The memory journal's texts, and its plain copy in memory/journal.jsonl. Thread-safe: a line is one write.
#pragma once

#include "team/folder.h"
#include "team/store/store.h"

namespace orvane::team {

// One line of at most 200 characters, with secrets masked.
std::string SanitizeTidySummary(std::string_view summary);

// What happened to MEMORY.md, line by line, in at most 4 KiB and with secrets masked. `filed` holds each topic that
// notes were added to, with the number of their lines.
using FiledLines = std::vector<std::pair<std::string, size_t>>;
std::string BuildDiffPreview(std::string_view before, std::string_view after, const FiledLines& filed,
                             const Strings& pruned_lines);

void AppendMemoryJournalFile(const Folder& folder, const MemoryJournalRecord& record);

}  // namespace orvane::team
