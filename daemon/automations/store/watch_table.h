// What each commit trigger has seen of its branch. Part of the Store.
#pragma once

#include <set>

#include "base/sqlite.h"

namespace orvane::automations {

struct WatchKey {
  std::string automation_id, branch;
  auto operator<=>(const WatchKey&) const = default;
};

struct CommitWatch {
  std::string last;     // the head last dealt with
  std::string pending;  // a newer head that waits out the quiet period
  int64_t changed_at_ms = 0;
};

class WatchTable {
 public:
  explicit WatchTable(sqlite::Database& db) : db_(db) {}

  std::optional<CommitWatch> Get(const WatchKey& key);
  void Put(const WatchKey& key, const CommitWatch& watch);
  void KeepOnly(const std::set<WatchKey>& keys);

 private:
  sqlite::Database& db_;
};

}  // namespace orvane::automations
