// The full-text index of the agents' past conversations, history.sqlite. Owned by the node; thread-safe. Searches run
// beside a pass, and see each file once all of it is in.
#pragma once

#include <atomic>

#include "agents/index/search.h"
#include "agents/index/store.h"
#include "base/sync.h"

namespace orvane::agents {

// Every adapter that can read its agent's history.
std::vector<HistorySource> HistorySources();

class HistoryIndex {
 public:
  // Opens or creates it. One of an unknown version is emptied, to be built again.
  explicit HistoryIndex(const Path& data_dir, std::vector<HistorySource> sources = HistorySources(),
                        Clock& clock = Clock::Real());

  // A pass after `delay`, and another `interval` after each, or sooner when kicked, until `ctx` ends.
  void Run(const Context& ctx, Duration delay, Duration interval);
  void Kick() { kick_.Notify(); }

  // One pass: reads what is new and forgets what is gone. A file that fails is logged, and tried by the next pass.
  void Refresh(const Context& ctx);

  // Whether results may be incomplete: no pass has finished, or one is running.
  bool Indexing() const { return building_ || !last_pass_.Copy(); }

  // Whether the last pass finished longer ago than that, or none has.
  bool Stale(Duration age) const;

  // The sessions in which the query's words were said, best first. A limit of 0 or less means 50.
  std::vector<HistoryHit> Search(const Context& ctx, std::string_view query, int limit);

 private:
  void indexFile(const Context& ctx, const HistorySource& source, const HistoryFile& file, const SourceState* known);

  const std::vector<HistorySource> sources_;
  Clock& clock_;
  Semaphore pass_;  // guards `store_`
  HistoryStore store_;
  std::vector<std::unique_ptr<sqlite::Database>> readers_;  // taken in turn
  std::atomic<size_t> searches_ = 0;
  std::atomic<bool> building_ = false;
  Guarded<std::optional<Time>> last_pass_;
  Wakeup kick_;
};

}  // namespace orvane::agents
