// A window's two short texts: its note, and its checkpoint (the agent's status line). They are files in the window's
// directory, which the daemon and the tools inside the window both write.
#pragma once

#include "session/file_cache.h"

namespace orvane::session {

struct Checkpoint {
  std::string text;
  Time at;
};

// Trimmed and cut to their limit; an empty text removes the file.
void WriteNote(const Path& data_dir, std::string_view id, std::string_view text);
void WriteCheckpoint(const Path& data_dir, std::string_view id, std::string_view text);

// Empty when there is none.
std::string ReadNote(const Path& data_dir, std::string_view id);
Checkpoint ReadCheckpoint(const Path& data_dir, std::string_view id);

// With the time that it had when it was saved. Only logs a failure.
void RestoreCheckpoint(const Path& data_dir, std::string_view id, std::string_view text, int64_t at_ms);

// The same readings, cheap enough for every listing. Thread-safe; owned by the manager.
class Notes {
 public:
  explicit Notes(Path data_dir) : data_dir_(std::move(data_dir)) {}

  std::string NoteFor(std::string_view id);
  Checkpoint CheckpointFor(std::string_view id);

 private:
  const Path data_dir_;
  FileCache<Checkpoint> cache_;
};

}  // namespace orvane::session
