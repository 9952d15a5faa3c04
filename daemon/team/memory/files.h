// An employee's memory files. Every write is atomic; keeping two writers apart is the callers' business.
#pragma once

#include "api/api.h"
#include "base/io.h"
#include "base/text.h"
#include "base/time.h"
#include "korvel/v0/session.pb.h"
#include "team/folder.h"

namespace orvane::team {

// What MEMORY.md may hold: far more than the lines that an agent is given, and no more than may travel to a VM.
inline constexpr size_t kMaxMemoryIndexBytes = 1 * MiB;

// MEMORY.md, or "" when it is missing. Any other failure throws, as does a file larger than kMaxMemoryIndexBytes.
std::string ReadMemoryIndex(const Folder& folder);

// Makes the topic folder and, unless there is one, a MEMORY.md that only explains itself.
void EnsureMemoryFile(const Folder& folder);

// The first MEMORY.md of a new teammate, under a heading; "" for a blank text. Throws when it is not fit to be one.
std::string ValidateAndFormatInitialMemory(std::string_view raw);

// With an empty text, the same as EnsureMemoryFile.
void SeedInitialMemory(const Folder& folder, std::string_view formatted);

// "MEMORY.md" or "memory/<name>.md": what may travel between the hub and a node.
bool ValidMemoryRelPath(std::string_view rel_path);

// The regular files with such a path, sorted by it. Links are never followed.
std::vector<api::MemoryFile> ReadEmployeeMemoryFiles(const Folder& folder);

// Both refuse any other path, and a link or a folder in the file's place. The index and the archive are never deleted.
void WriteEmployeeMemoryFile(const Folder& folder, std::string_view rel_path, std::string_view content);
void DeleteEmployeeMemoryFile(const Folder& folder, std::string_view rel_path);

// A name that a tidy-up may file notes under.
bool IsValidMemoryTopic(std::string_view topic);
Strings ListMemoryTopics(const Folder& folder);

// Each adds a dated section to its file, unless there is nothing to add.
void AppendTopicFile(const Folder& folder, std::string_view topic, std::string_view markdown, Time now);
void AppendMemoryArchive(const Folder& folder, const Strings& pruned_lines, Time now);
void AppendMemoryConflictArchive(const Folder& folder, std::string_view rel_path, const Strings& lines, Time now);

// The lines that would be lost if the hub's copy of a file replaced a VM's.
Strings ResolveMemoryConflict(std::string_view hub_content, std::string_view vm_content);

}  // namespace orvane::team
