// Where an employee's files lie, on the hub and on a node alike. A plain value that touches no file.
//
//   team/<id>/MEMORY.md               the memory index, loaded into every context
//   team/<id>/memory/<topic>.md       longer notes; archive.md holds the lines that were taken out
//   team/<id>/memory/journal.jsonl    what changed the memory, and when
//   team/<id>/seg-<n>.prompt.md       what a segment's agent was started with
//   team/<id>/segments/seg-<n>.jsonl  the hub's copy of a remote segment's chat log
//   team/<id>/workspace/              where an employee without a Space works
#pragma once

#include "base/path.h"

namespace orvane::team {

// Relative to the folder: how memory files are named between the hub and a node.
inline constexpr std::string_view kMemoryIndex = "MEMORY.md", kMemoryArchive = "memory/archive.md";

// In a prompt for another machine, it stands for the employee's folder there.
inline constexpr std::string_view kMemoryDirPlaceholder = "{{ORVANE_MEMORY_DIR}}";

class Folder {
 public:
  Folder(const Path& data_dir, std::string_view employee_id) : path_(data_dir / "team" / employee_id) {}

  const Path& path() const { return path_; }
  Path MemoryFilePath() const { return path_ / kMemoryIndex; }
  Path MemoryTopicDir() const { return path_ / "memory"; }
  Path MemoryArchivePath() const { return path_ / kMemoryArchive; }
  Path MemoryJournalPath() const { return MemoryTopicDir() / "journal.jsonl"; }
  Path PromptFilePath(uint32_t segment) const { return path_ / fmt::format("seg-{}.prompt.md", segment); }
  Path PreambleFilePath(uint32_t segment) const { return path_ / fmt::format("seg-{}.preamble.md", segment); }
  Path SegmentMirrorPath(uint32_t segment) const { return path_ / fmt::format("segments/seg-{}.jsonl", segment); }
  Path WorkspaceDir() const { return path_ / "workspace"; }

 private:
  Path path_;
};

}  // namespace orvane::team
