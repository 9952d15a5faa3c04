/*
 * Decodes a tidy agent's answer and decides whether it may replace the memory. ParseTidyProposal
 * deals only with the JSON; ValidateTidyProposal then checks the new index, the topic appends and
 * finally the difference between old and new facts. The first broken rule ends the check with a
 * reason code and a readable detail, so the order of the checks decides which one is reported.
 * Nothing here writes to disk.
 */
#include "team/tidy/proposal.h"

#include "base/collections.h"
#include "base/io.h"
#include "chat/redact.h"
#include "team/memory/files.h"
#include "team/memory/lines.h"

namespace orvane::team {
namespace {

// The agent is told these same numbers in the rules of prompt.cpp. Change both together, or
// answers that follow the prompt will be rejected.
constexpr size_t kMaxNewFacts = 12, kMaxFiledTopics = 8, kMaxTopicAppendBytes = 4 * KiB;
constexpr size_t kMaxSmallRemoval = 3;    // facts that may go without being filed
constexpr size_t kMaxNormalRemoval = 15;  // facts that may go from a memory that is not overfull
constexpr size_t kRemovalGuardStart = 5;  // a memory with fewer facts may lose them all
constexpr double kMinCopyWordRatio = 0.5;
constexpr size_t kMinKeywordRunes = 3;

constexpr std::string_view kCopyStopwords[] = {"the",   "and",  "for",  "with", "that", "this", "from",  "are",
                                               "was",   "were", "has",  "have", "not",  "but",  "into",  "onto",
                                               "about", "also", "then", "than", "they", "them", "their", "there"};

using Verdict = std::optional<TidyRejection>;

template <class... Args>
Verdict reject(std::string reason, fmt::format_string<const Args&...> detail, const Args&... args) {
  return TidyRejection{std::move(reason), fmt::format(detail, args...)};
}

// Lowercases the text, turns whatever is not a letter or digit into a space, and drops short words
// and stopwords. "Uses Redis-7 for the cache" gives "uses", "redis" and "cache". Repeated words
// stay in the list.
Strings significantWords(std::string_view text) {
  std::u32string runes = ToRunes(ToLower(text));
  std::ranges::replace_if(
      runes, [](char32_t rune) { return !IsLetter(rune) && !IsDigit(rune); }, U' ');
  const std::string plain = FromRunes(runes);
  Strings words;
  for (const std::string_view word : Words(plain)) {
    if (RuneCount(word) >= kMinKeywordRunes && !Has(kCopyStopwords, word)) words.emplace_back(word);
  }
  return words;
}

// Whatever the redactor would change counts as a secret, so a false match there rejects the whole
// proposal.
bool holdsSecret(const std::string& text) { return chat::Redact(text) != text; }

Verdict checkIndex(const std::string& memory) {
  if (const size_t lines = CountRawLines(memory); lines > kMaxMemoryIndexLines) {
    return reject("exceeds_max_lines", "new MEMORY.md has {} lines (max {})", lines, kMaxMemoryIndexLines);
  }
  if (holdsSecret(memory)) return reject("contains_secret", "new_memory_md appears to contain a secret or token");
  return std::nullopt;
}

Verdict checkAppends(const std::vector<TidyTopicAppend>& appends) {
  // Secrets are looked for in all appends first, so a secret in the last one is reported ahead of
  // a bad topic name in the first.
  for (const auto& [topic, markdown] : appends) {
    if (!holdsSecret(markdown)) continue;
    return reject("contains_secret", "topic {} append_markdown appears to contain a secret or token", Quote(topic));
  }
  for (const auto& [topic, markdown] : appends) {
    if (!IsValidMemoryTopic(topic)) return reject("invalid_topic", "topic {} is not allowed", Quote(topic));
  }
  if (appends.size() > kMaxFiledTopics) {
    return reject("too_many_filed", "{} topic appends exceed max {}", appends.size(), kMaxFiledTopics);
  }
  for (const auto& [topic, markdown] : appends) {
    // Counts bytes, not characters: 4096 pass and 4097 do not. The reason code is the same as for
    // too many appends, and only the detail tells the two apart.
    if (markdown.size() <= kMaxTopicAppendBytes) continue;
    return reject("too_many_filed", "topic {} append_markdown is {} bytes (max {})", Quote(topic), markdown.size(),
                  kMaxTopicAppendBytes);
  }
  return std::nullopt;
}

// A third of the facts, or as many as it takes to bring an overfull memory down to size.
size_t allowedRemovals(size_t facts, size_t lines) {
  // With fewer than 5 facts a third would mean little, so all may go; losing 4 of 4 must still
  // pass checkCopied.
  if (facts < kRemovalGuardStart) return facts;
  // In a memory of normal size, 6 facts allow 3 removals, 30 allow 10, and 60 allow 15 instead of
  // 20. In one that is 30 lines over the limit, 90 facts allow 33: the larger of a third and the
  // excess plus 3.
  const size_t third = std::max(kMaxSmallRemoval, facts / 3);
  return lines > kMaxMemoryIndexLines ? std::max(third, lines - kMaxMemoryIndexLines + kMaxSmallRemoval)
                                      : std::min(third, kMaxNormalRemoval);
}

Verdict checkCopied(const Strings& removed, const std::vector<TidyTopicAppend>& appends) {
  if (appends.empty()) {
    return reject("not_copied", "removed {} facts without filing them to memory/<topic>.md", removed.size());
  }
  std::set<std::string> filed;
  for (const TidyTopicAppend& append : appends) {
    for (std::string& word : significantWords(append.append_markdown)) filed.insert(std::move(word));
  }
  // Only the words of this proposal's appends count as filed, not what the topic files already
  // hold. A word that occurs twice among the removed facts weighs twice.
  const Strings keywords = significantWords(Join(removed, " "));
  const double copied = std::ranges::count_if(keywords, [&](const std::string& word) { return filed.contains(word); });
  // Of 10 keywords, 5 found are enough and 4 are reported as 40%. Without any keywords this
  // compares 0 with 0 and passes, so the division below never has a zero divisor.
  if (copied >= kMinCopyWordRatio * keywords.size()) return std::nullopt;
  return reject("not_copied", "only {:.0f}% of removed fact keywords appear in file_to_topics (need >= {:.0f}%)",
                copied / keywords.size() * 100, kMinCopyWordRatio * 100);
}

Verdict checkFacts(std::string_view old_memory, const TidyProposal& proposal) {
  // Facts are compared by key, so one whose key changes counts both as removed and as added, and
  // uses up both allowances.
  const FactKeys before = MemoryFacts(old_memory), after = MemoryFacts(proposal.new_memory_md);
  if (const size_t added = FactsNotIn(after, before).size(); added > kMaxNewFacts) {
    return reject("too_many_new_facts", "{} new facts exceed max {}", added, kMaxNewFacts);
  }
  const Strings removed = FactsNotIn(before, after);
  const size_t old_lines = CountRawLines(old_memory);
  if (const size_t allowed = allowedRemovals(before.size(), old_lines); removed.size() > allowed) {
    return reject("too_many_removed", "removed {} facts out of {} (max {})", removed.size(), before.size(), allowed);
  }
  // Applies even when no fact was removed: a blank append is rejected in its own right.
  for (const auto& [topic, markdown] : proposal.file_to_topics) {
    if (IsBlank(markdown)) return reject("not_copied", "topic {} has empty append_markdown", Quote(topic));
  }
  // An overfull memory gets no free removals, so each shrinking of it has to be backed by appends.
  // Otherwise, going from 30 facts to 22 old ones is within the 10 allowed, but 8 is more than 3,
  // so the copy check decides.
  const size_t free_removals = old_lines > kMaxMemoryIndexLines ? 0 : kMaxSmallRemoval;
  return removed.size() > free_removals ? checkCopied(removed, proposal.file_to_topics) : std::nullopt;
}

// Tells a missing index from an empty one.
struct Answer {
  std::optional<std::string> new_memory_md;
  TidyProposal proposal;

  void Fields(json::Fields& field) {
    field("new_memory_md", new_memory_md);
    field("file_to_topics", proposal.file_to_topics);
    field("summary", proposal.summary);
  }
};

}  // namespace

constexpr std::string_view kTidySchema =
    R"({"type":"object","additionalProperties":false,"required":["new_memory_md","file_to_topics","summary"],)"
    R"("properties":{"new_memory_md":{"type":"string"},"file_to_topics":{"type":"array","items":{"type":"object",)"
    R"("additionalProperties":false,"required":["topic","append_markdown"],"properties":{"topic":{"type":"string"},)"
    R"("append_markdown":{"type":"string"}}}},"summary":{"type":"string"}}})";

void TidyTopicAppend::Fields(json::Fields& field) {
  field("topic", topic);
  field("append_markdown", append_markdown);
}

TidyProposal ParseTidyProposal(std::string_view text) {
  return Wrapping("decode tidy proposal", [&] {
    Answer answer = json::Decode<Answer>(text);
    // An empty string passes here and is left to the removal limits; a missing member must not be
    // taken for a wish to clear the memory.
    if (!answer.new_memory_md) throw Error("new_memory_md is missing");
    answer.proposal.new_memory_md = std::move(*answer.new_memory_md);
    return answer.proposal;
  });
}

std::optional<TidyRejection> ValidateTidyProposal(std::string_view old_memory, const TidyProposal& proposal) {
  // The cheap checks on the proposal alone come first; only checkFacts needs the old memory.
  if (Verdict verdict = checkIndex(proposal.new_memory_md)) return verdict;
  if (Verdict verdict = checkAppends(proposal.file_to_topics)) return verdict;
  return checkFacts(old_memory, proposal);
}

}  // namespace orvane::team
