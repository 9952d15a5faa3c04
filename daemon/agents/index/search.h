// Finding and ranking sessions in the history index.
#pragma once

#include "base/sqlite.h"

namespace orvane::agents {

// Its texts are valid UTF-8.
struct HistoryHit {
  std::string agent, session_id, cwd, title;
  std::string snippet;  // of the best message, on one line, with each match between U+E000 and U+E001
  Time updated_at;
  double score = 0;
};

// Sessions with a message that holds all the words, then, while there is room, those with any. A query that ends inside
// a word also finds the words that begin so.
std::vector<HistoryHit> SearchHistory(sqlite::Database& db, std::string_view query, int limit, Time now);

}  // namespace orvane::agents
