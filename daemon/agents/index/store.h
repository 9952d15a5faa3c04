// The tables of the history index and every change to them. For one thread at a time.
#pragma once

#include <map>

#include "agents/history.h"
#include "base/sqlite.h"

namespace orvane::agents {

struct HistorySource {
  std::string agent;
  const HistoryReader* reader;
};

// How far one file has been indexed.
struct SourceState {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t offset = 0;
  std::string head;  // "<n>:<SHA-256 of the first n bytes>", or empty

  bool Unchanged(const HistoryFile& file) const { return file.size == size && UnixNs(file.modified) == mtime_ns; }

  // `offset` when the file has only grown, else 0.
  uint64_t ResumeOffset(const HistoryFile& file) const;
};

class HistoryStore {
 public:
  explicit HistoryStore(const Path& data_dir);

  const Path& path() const { return path_; }

  std::map<std::string, SourceState> LoadSources();

  // Adds the messages from `offset` on, all or none; from 0 they replace the file's earlier ones. Returns where the
  // reading stopped.
  uint64_t IndexFile(const Context& ctx, const HistorySource& source, const HistoryFile& file, uint64_t offset);

  void DropSource(const Path& file);

 private:
  void migrate();

  // Returns the sessions that had messages in no other file, which are blank now.
  std::vector<int64_t> deleteMessages(const Path& file);
  void dropSessions(const std::vector<int64_t>& sessions);

  int64_t sessionRow(const std::string& agent, const std::string& session_id);
  void addRecord(int64_t session, const HistoryFile& file, const HistoryMessage& message);

  const Path path_;
  sqlite::Database db_;
};

}  // namespace orvane::agents
