#include "agents/index/search.h"

#include <cmath>

#include "base/collections.h"
#include "base/regex.h"
#include "base/text.h"

namespace orvane::agents {
namespace {

constexpr size_t kMaxTerms = 16, kMinPrefixRunes = 2;
constexpr int kCandidateRows = 3000, kSnippetTokens = 16, kDefaultLimit = 50;
constexpr double kCountWeight = 0.15, kAllWordsFactor = 1.5, kRecencyDays = 14;

// A query's distinct words. They hold only letters, digits and marks, so none can be taken for FTS5 syntax. The parts
// of a hyphenated word stay together, as a phrase: "q-run-one" is not any text that holds a q and a run. Any dash
// joins them, and so do two hyphens; the tokenizer split the messages at each of them. A phrase of two or more
// letters at the end of the query is a prefix of what was said, as a word is, so "q-r" finds "q-run".
class Terms {
 public:
  explicit Terms(std::string_view query) {
    static const Regex word(R"([\p{L}\p{Nd}\p{Mn}]+(?:(?:-{1,2}|[\x{2010}-\x{2015}\x{2212}])[\p{L}\p{Nd}\p{Mn}]+)*)");
    static const Regex dash(R"(-{1,2}|[\x{2010}-\x{2015}\x{2212}])");
    for (size_t from = 0; words_.size() < kMaxTerms;) {
      const auto match = word.Find(query, from);
      if (!match) break;
      from = match->front().end() - query.begin();
      const std::string lower = dash.ReplaceAll(ToLower(match->front()), " ");
      if (!Has(words_, lower)) words_.push_back(lower);
    }
    last_is_prefix_ =
        !words_.empty() && !IsSpace(DecodeLastRune(query).value) && RuneCount(words_.back()) >= kMinPrefixRunes;
  }

  size_t size() const { return words_.size(); }

  std::string Expression(bool all_words) const {
    return fmt::format(R"("{}"{})", Join(words_, all_words ? R"(" AND ")" : R"(" OR ")"), last_is_prefix_ ? "*" : "");
  }

 private:
  Strings words_;
  bool last_is_prefix_;
};

struct Candidate {
  int64_t best_message;
  double rank;  // bm25 of that message: negative, and lower is better
  bool all_words;
  int count = 0;
  HistoryHit hit;
};

// Messages come best first. Those of a session that the other pass found do not count.
void collect(sqlite::Database& db, const Terms& terms, bool all_words, std::map<int64_t, Candidate>& by_session) {
  constexpr std::string_view kMatches = R"(
      SELECT session, id, r FROM messages JOIN (
        SELECT rowid AS message, bm25(messages_fts) AS r FROM messages_fts WHERE messages_fts MATCH ? ORDER BY r LIMIT ?
      ) ON id = message ORDER BY r)";
  for (const sqlite::Row& row : db.Query(kMatches, terms.Expression(all_words), kCandidateRows)) {
    Candidate& candidate =
        by_session.try_emplace(row.Int(0), Candidate{row.Int(1), row.Double(2), all_words}).first->second;
    candidate.count += candidate.all_words == all_words;
  }
}

double score(const Candidate& candidate, Time now) {
  const double age_days = std::max(0.0, (UnixMs(now) - UnixMs(candidate.hit.updated_at)) / double(Milliseconds(24h)));
  return std::max(0.0, -candidate.rank) * (1 + kCountWeight * std::log(candidate.count)) *
         (candidate.all_words ? kAllWordsFactor : 1) * (1 + std::exp(-age_days / kRecencyDays));
}

HistoryHit readSession(const sqlite::Row& row) {
  return {.agent = row.Text(0),
          .session_id = RepairUtf8(row.Text(1)),
          .cwd = RepairUtf8(row.Text(2)),
          .title = RepairUtf8(row.Text(3)),
          .updated_at = FromUnixMs(row.Int(4))};
}

std::string snippet(sqlite::Database& db, const Terms& terms, const Candidate& candidate) {
  std::optional<std::string> text;
  Try([&] {
    text = db.QueryValue<std::string>(
        "SELECT snippet(messages_fts, 0, ?, ?, ?, ?) FROM messages_fts WHERE messages_fts MATCH ? AND rowid = ?",
        "\uE000", "\uE001", "…", kSnippetTokens, terms.Expression(candidate.all_words), candidate.best_message);
  });
  return RepairUtf8(CollapseSpaces(text.value_or("")));
}

}  // namespace

std::vector<HistoryHit> SearchHistory(sqlite::Database& db, std::string_view query, int limit, Time now) {
  const size_t wanted = limit > 0 ? limit : kDefaultLimit;
  const Terms terms(query);
  std::map<int64_t, Candidate> by_session;
  if (terms.size() >= 1) collect(db, terms, true, by_session);
  if (terms.size() >= 2 && by_session.size() < wanted) collect(db, terms, false, by_session);

  std::vector<Candidate> ranked;
  for (auto& [session, candidate] : by_session) {
    auto hit = db.QueryOne(readSession, "SELECT agent, session_id, cwd, title, updated_ms FROM sessions WHERE id = ?",
                           session);
    if (!hit) continue;
    candidate.hit = std::move(*hit);
    candidate.hit.score = score(candidate, now);
    ranked.push_back(std::move(candidate));
  }
  std::ranges::stable_sort(ranked, std::greater(),
                           [](const Candidate& c) { return std::pair(c.hit.score, c.hit.updated_at); });

  std::vector<HistoryHit> hits;
  for (const Candidate& candidate : std::span(ranked).first(std::min(wanted, ranked.size()))) {
    hits.push_back(candidate.hit);
    hits.back().snippet = snippet(db, terms, candidate);
  }
  return hits;
}

}  // namespace orvane::agents
