#include "base/regex.h"

#include <re2/re2.h>

#include "base/error.h"
#include "base/unicode.h"

namespace orvane {

Regex::Regex(std::string_view pattern, Case letter_case) {
  RE2::Options options(RE2::Quiet);
  options.set_case_sensitive(letter_case == Case::kSensitive);
  compiled_ = std::make_shared<RE2>(pattern, options);
  if (!compiled_->ok()) throw Error("error parsing regexp: {}", compiled_->error());
}

bool Regex::Matches(std::string_view text) const { return RE2::PartialMatch(text, *compiled_); }

std::optional<Regex::Match> Regex::Find(std::string_view text, size_t from) const {
  std::vector<re2::StringPiece> groups(compiled_->NumberOfCapturingGroups() + 1);
  if (!compiled_->Match(text, from, text.size(), RE2::UNANCHORED, groups.data(), groups.size())) return std::nullopt;
  Match match;
  for (const auto& group : groups) match.emplace_back(group.data(), group.size());
  return match;
}

std::vector<Regex::Match> Regex::FindAll(std::string_view text) const {
  std::vector<Match> matches;
  for (size_t from = 0; auto match = Find(text, from);) {
    const std::string_view whole = match->front();
    matches.push_back(std::move(*match));
    from = whole.data() + whole.size() - text.data();
    if (from == text.size()) break;
    if (whole.empty()) from += DecodeRune(text.substr(from)).size;
  }
  return matches;
}

std::string Regex::ReplaceAll(std::string_view text,
                              const std::function<std::string(const Match&)>& replacement) const {
  std::string result;
  const char* copied = text.data();
  for (const Match& match : FindAll(text)) {
    result.append(copied, match[0].data()).append(replacement(match));
    copied = match[0].data() + match[0].size();
  }
  return result.append(copied, text.data() + text.size());
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view literal) const {
  return ReplaceAll(text, [&](const Match&) { return std::string(literal); });
}

}  // namespace orvane
