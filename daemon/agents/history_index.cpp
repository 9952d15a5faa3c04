/*
 * Keeps the full-text index in step with the conversation files and answers searches from it. A
 * pass loads what the store knew, offers each listed file to indexFile, then drops the stored
 * paths that were not listed. Passes write through the one store, a single pass at a time, while
 * searches take turns on read-only connections of their own.
 */
#include "agents/history_index.h"

#include "base/collections.h"
#include "base/log.h"

namespace orvane::agents {
namespace {

constexpr size_t kReaderConnections = 3;

// A pause for each piece read, so that a first pass leaves the disk to others too.
constexpr Duration kThrottle = 1ms;
constexpr size_t kThrottledBytes = 256 * KiB;

}  // namespace

std::vector<HistorySource> HistorySources() {
  std::vector<HistorySource> sources;
  for (const Agent* agent : All()) {
    if (const auto* reader = agent->As<HistoryReader>()) sources.push_back({agent->Bin(), reader});
  }
  return sources;
}

HistoryIndex::HistoryIndex(const Path& data_dir, std::vector<HistorySource> sources, Clock& clock)
    : sources_(std::move(sources)), clock_(clock), store_(data_dir) {
  // The store comes first in the member order, so the database and its tables exist before these
  // read-only connections open.
  while (readers_.size() < kReaderConnections) {
    readers_.push_back(std::make_unique<sqlite::Database>(store_.path(), sqlite::Options{.read_only = true}));
  }
}

void HistoryIndex::Run(const Context& ctx, Duration delay, Duration interval) {
  for (Duration pause = delay; kick_.Wait(ctx, clock_, pause); pause = interval) {
    const auto error = Try([&] { Refresh(ctx); });
    if (error && !ctx.Done()) log::Warn("historyindex: проход не удался", "err", *error);
  }
}

void HistoryIndex::Refresh(const Context& ctx) {
  const Permit pass = pass_.Acquire(ctx);
  building_ = true;
  const Cleanup done = [&] { building_ = false; };

  const std::map<std::string, SourceState> known = store_.LoadSources();
  std::set<std::string> seen;
  for (const HistorySource& source : sources_) {
    for (const HistoryFile& file : source.reader->HistoryFiles()) {
      // A path that two sources list is indexed once, for the first of them.
      if (!seen.insert(file.path).second) continue;
      const auto error = Try([&] { indexFile(ctx, source, file, Find(known, file.path.native())); });
      // Try also catches a cancellation. Throwing it again here ends the pass before the loop
      // below, which would otherwise drop every known file not yet reached.
      ctx.Check();
      if (error) log::Warn("historyindex: файл пропущен", "agent", source.agent, "path", file.path, "err", *error);
    }
  }
  for (const auto& [path, state] : known) {
    // A file that was listed but failed is in `seen`, so what was indexed of it earlier stays.
    if (!seen.contains(path)) store_.DropSource(path);
  }
  *last_pass_.Lock() = clock_.Now();
}

void HistoryIndex::indexFile(const Context& ctx, const HistorySource& source, const HistoryFile& file,
                             const SourceState* known) {
  if (known && known->Unchanged(file)) return;
  const uint64_t offset = known ? known->ResumeOffset(file) : 0;
  const uint64_t next = store_.IndexFile(ctx, source, file, offset);
  // Whole pieces only: 1 MiB read gives 4 pieces and a 4 ms sleep, and less than 256 KiB gives
  // none.
  if (const size_t pieces = (next - offset) / kThrottledBytes) ctx.Sleep(pieces * kThrottle);
}

bool HistoryIndex::Stale(Duration age) const {
  const auto last_pass = last_pass_.Copy();
  return !last_pass || clock_.Now() - *last_pass > age;
}

std::vector<HistoryHit> HistoryIndex::Search(const Context& ctx, std::string_view query, int limit) {
  sqlite::Database& db = *readers_[searches_++ % readers_.size()];
  std::vector<HistoryHit> hits;
  // One transaction lets the matches, session rows and snippets come from the same state, even if
  // a pass commits in between.
  db.Interruptibly(ctx, [&] { hits = db.Transaction([&] { return SearchHistory(db, query, limit, clock_.Now()); }); });
  return hits;
}

}  // namespace orvane::agents
