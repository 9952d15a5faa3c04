#include "automations/changes/read_only_commands.h"

#include <span>

#include "base/error.h"
#include "base/url.h"

namespace orvane::automations {
namespace {

using Arguments = std::span<const std::string>;

constexpr std::string_view kNeverAllowed("\0\n\r$&;<>`|", 10);

bool containsAny(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != text.npos;
}

Error metacharacter(char c) { return Error("shell metacharacter '{}' not allowed", Trim(Quote({&c, 1}), "\"")); }

bool matchesLongFlag(std::string_view word, std::initializer_list<std::string_view> flags) {
  return IsOneOf(Cut(word, "=").before, flags);
}

bool isShortFlag(std::string_view word) { return word.size() >= 2 && word[0] == '-' && word[1] != '-'; }

void validateGitReadOnly(Arguments words) {
  for (; !words.empty() && words[0].starts_with('-'); words = words.subspan(1)) {
    if (!IsOneOf(words[0], {"--no-pager", "--no-optional-locks", "--literal-pathspecs", "--noglob-pathspecs",
                            "--icase-pathspecs"})) {
      throw Error("git global flag {} is not allowed", Quote(words[0]));
    }
  }
  if (words.empty()) throw Error("git subcommand is required");
  if (!IsOneOf(words[0], {"log", "show", "diff", "status", "blame"})) {
    throw Error("git subcommand {} is not allowed", Quote(words[0]));
  }
  bool only_paths = false;
  for (const std::string& word : words.subspan(1)) {
    if (word.starts_with(':')) throw Error("git pathspec magic {} is not allowed", Quote(word));
    only_paths = only_paths || word == "--";
    const bool forbidden =
        isShortFlag(word) ? word.starts_with("-c") || Contains(word, "o")
                          : matchesLongFlag(word, {"--output", "--exec", "--ext-diff", "--textconv", "--upload-pack",
                                                   "--receive-pack", "--config-env", "--exec-path"});
    if (forbidden && !only_paths) throw Error("git flag {} is not allowed", Quote(word));
  }
}

bool looksLikeUrl(std::string_view text) {
  const std::string lower = ToLower(text);
  return Contains(text, "://") || text.starts_with("//") || lower.starts_with("http:") || lower.starts_with("https:");
}

std::optional<Url> secureUrlOn(std::string_view text, std::string_view host) {
  auto url = Url::TryParse(text);
  if (!url || url->scheme != "https" || !EqualFold(url->Authority(), host)) return std::nullopt;
  // Nothing may stand between the scheme and the host, not even an empty user name.
  return ToLower(text).starts_with("https://" + ToLower(host)) && url->user_info.empty() ? url : std::nullopt;
}

bool isName(std::string_view text, std::string_view punctuation) {
  return !text.empty() &&
         std::ranges::all_of(text, [&](char c) { return IsAsciiAlnum(c) || punctuation.find(c) != punctuation.npos; });
}

bool isOwnerAndRepo(std::string_view text) {
  const auto [owner, repo, _] = Cut(text, "/");
  return isName(owner, "-_") && IsAsciiAlnum(owner[0]) && isName(repo, "-._") && !IsOneOf(repo, {".", ".."});
}

// The words after a `gh` subcommand.
class GhArguments {
 public:
  GhArguments(Arguments words, bool api, const CodeHost& host) : words_(words), api_(api), host_(host) {}

  void Validate() {
    bool only_positional = false, has_positional = false;
    while (!words_.empty()) {
      const std::string& word = take();
      if (only_positional || word == "-" || !word.starts_with('-')) {
        checkUrl(word);
        if (api_ && EqualFold(word, "graphql")) throw Error("gh api graphql is not allowed");
        has_positional = true;
      } else if (word == "--") {
        only_positional = true;
      } else {
        isShortFlag(word) ? checkShortFlag(word) : checkLongFlag(word);
      }
    }
    if (api_ && !has_positional) throw Error("gh api requires an endpoint");
  }

 private:
  const std::string& take() { return std::exchange(words_, words_.subspan(1)).front(); }

  std::string_view valueOf(std::string_view word) {
    if (const Halves halves = Cut(word, "="); halves.found) return halves.after;
    if (words_.empty()) throw Error("gh {} requires a value", word);
    return take();
  }

  void checkLongFlag(std::string_view word) {
    if (matchesLongFlag(word, {"--method", "--input", "--field", "--raw-field", "--web"})) {
      throw Error("gh flag {} is not allowed", Quote(word));
    }
    if (matchesLongFlag(word, {"--repo"})) return checkRepo("--repo", valueOf(word));
    if (!matchesLongFlag(word, {"--hostname"})) return checkUrl(Cut(word, "=").after);
    if (const std::string_view name = valueOf(word); !EqualFold(name, host_.name)) {
      throw Error("gh --hostname {} must be {}", Quote(name), host_.name);
    }
  }

  void checkShortFlag(std::string_view word) {
    if (containsAny(word, "XfFw")) throw Error("gh flag {} is not allowed", Quote(word));
    if (word == "-R") return checkRepo(word, valueOf(word));
    if (Contains(word, "R")) throw Error("gh bundled flag {} is not allowed", Quote(word));
  }

  void checkUrl(std::string_view text) const {
    if (!looksLikeUrl(text)) return;
    const bool ours = secureUrlOn(text, host_.name) || (api_ && secureUrlOn(text, host_.api_name));
    if (!ours || containsAny(text, "* \t")) throw Error("gh URL {} must target {}", Quote(text), host_.name);
  }

  void checkRepo(std::string_view flag, std::string_view value) const {
    if (!isRepoValue(value)) throw Error("gh {} {} must target {}", flag, Quote(value), host_.name);
  }

  bool isRepoValue(std::string_view text) const {
    if (containsAny(text, "*?#@\\ \t")) return false;
    if (looksLikeUrl(text)) {
      const auto url = secureUrlOn(text, host_.name);
      return url && isOwnerAndRepo(TrimSuffix(Trim(url->path, "/"), ".git"));
    }
    const Halves halves = Cut(text, "/");
    return isOwnerAndRepo(text) || (EqualFold(halves.before, host_.name) && isOwnerAndRepo(halves.after));
  }

  Arguments words_;
  const bool api_;
  const CodeHost& host_;
};

void validateGhReadOnly(Arguments words, bool wildcard, const CodeHost& host) {
  if (words.empty()) throw Error("gh subcommand is required");
  const std::string& group = words[0];
  if (group == "api") {
    if (wildcard) throw Error("wildcard gh api rule is not allowed");
    return GhArguments(words.subspan(1), true, host).Validate();
  }
  if (!IsOneOf(group, {"issue", "pr"})) throw Error("gh subcommand {} is not allowed", Quote(group));
  if (words.size() < 2) throw Error("gh {} subcommand is required", group);
  const bool reads = IsOneOf(words[1], {"list", "view"}) || (group == "pr" && IsOneOf(words[1], {"checks", "diff"}));
  if (!reads) throw Error("gh {} {} is not allowed", group, Quote(words[1]));
  GhArguments(words.subspan(2), false, host).Validate();
}

}  // namespace

Strings TokenizeShell(std::string_view command) {
  if (IsBlank(command)) throw Error("empty command");
  if (const size_t at = command.find_first_of(kNeverAllowed); at != command.npos) throw metacharacter(command[at]);

  Strings words;
  bool in_word = false, escaped = false;
  char quote = 0;
  for (const char c : command) {
    const bool bare = !escaped && !quote;
    if (bare && (c == ' ' || c == '\t')) {
      in_word = false;
      continue;
    }
    if (bare && (c == '(' || c == ')')) throw metacharacter(c);
    if (!std::exchange(in_word, true)) words.emplace_back();

    if (std::exchange(escaped, false)) {
      words.back() += c;
    } else if (c == '\\' && quote != '\'') {
      escaped = true;
    } else if (quote ? c == quote : c == '"' || c == '\'') {
      quote = quote ? 0 : c;
    } else {
      words.back() += c;
    }
  }
  if (quote || escaped) throw Error("unterminated quote or escape");
  return words;
}

void ValidateReadOnlyCommand(std::string_view command, bool wildcard, const CodeHost& host) {
  const Strings words = TokenizeShell(command);
  const Arguments rest = Arguments(words).subspan(1);
  if (words[0] == "git") return validateGitReadOnly(rest);
  if (words[0] == "gh") return validateGhReadOnly(rest, wildcard, host);
  throw Error("command {} is not in read-only allowlist", Quote(words[0]));
}

bool SafeAllowRule(std::string_view rule, const CodeHost& host) {
  if (!rule.starts_with("Bash(") || !rule.ends_with(')')) return false;
  std::string_view command = Trim(TrimSuffix(TrimPrefix(rule, "Bash("), ")"));
  const bool wildcard =
      command.ends_with(" *") || (command.ends_with(":*") && !command.ends_with(" :*") && !command.ends_with("\t:*"));
  if (wildcard) command = Trim(command.substr(0, command.size() - 2));
  return !Try([&] { ValidateReadOnlyCommand(command, wildcard, host); });
}

}  // namespace orvane::automations
