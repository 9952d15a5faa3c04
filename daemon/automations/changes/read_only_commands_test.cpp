#include "automations/changes/read_only_commands.h"

#include "base/testing/testing.h"

namespace orvane::automations {
namespace {

TEST(ReadOnlyCommands, AllowsRulesThatOnlyRead) {
  for (const char* rule :
       {"Bash(git log:*)", "Bash(git log *)", "Bash( git status )", "Bash(git --no-pager diff --stat -p)",
        "Bash(git log --output-indicator-new=x)", "Bash(git diff -- -o)", "Bash(git log --grep '(x)')",
        "Bash(gh pr view:*)", "Bash(gh pr checks -R GitHub.com/owner/name)",
        "Bash(gh issue list --repo=https://github.com/owner/name.git)",
        "Bash(gh api repos/owner/name/pulls --hostname github.com)", "Bash(gh api https://api.github.com/user)"}) {
    EXPECT_TRUE(SafeAllowRule(rule)) << rule;
  }
}

TEST(ReadOnlyCommands, RefusesRulesOfAnyOtherShape) {
  for (const char* rule :
       {"Bash", "Bash()", "Bash(*)", "Bash(:*)", "bash(git log)", "Edit(git log)", "Bash(git log :*)", "Bash(git:*)",
        "Bash(git log*)", "Bash(gh api:*)", "Bash(gh api user *)", "Bash(git log), Bash(rm x)"}) {
    EXPECT_FALSE(SafeAllowRule(rule)) << rule;
  }
}

TEST(ReadOnlyCommands, SaysWhyACommandIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"bash -c ls", R"(command "bash" is not in read-only allowlist)"},
      {"git log '|' head", "shell metacharacter '|' not allowed"},
      {"git log\nrm x", R"(shell metacharacter '\n' not allowed)"},
      {"git log (x)", "shell metacharacter '(' not allowed"},
      {"git log 'x", "unterminated quote or escape"},
      {"git push", R"(git subcommand "push" is not allowed)"},
      {"git -C dir log", R"(git global flag "-C" is not allowed)"},
      {"git log --out\\put=f", R"(git flag "--output=f" is not allowed)"},
      {"git log -po x", R"(git flag "-po")"},
      {"git diff --ext-diff", "git flag"},
      {"git diff -- :/x", "git pathspec magic"},
      {"gh pr", "gh pr subcommand is required"},
      {"gh issue diff", R"(gh issue "diff" is not allowed)"},
      {"gh repo delete", R"(gh subcommand "repo" is not allowed)"},
      {"gh api", "gh api requires an endpoint"},
      {"gh api GraphQL", "gh api graphql is not allowed"},
      {"gh api user -iXDELETE", "gh flag"},
      {"gh api user --field=a=b", "gh flag"},
      {"gh api user --hostname=evil.test", R"(gh --hostname "evil.test" must be github.com)"},
      {"gh issue list -qR owner/name", "gh bundled flag"},
      {"gh pr view -R", "gh -R requires a value"},
      {"gh pr view -R other.host/owner/name", "must target github.com"},
      {"gh pr view --repo https://api.github.com/owner/name", "must target"},
      {"gh pr view --repo owner/..", "must target"},
      {"gh pr view http://github.com/o/n/pull/1", "gh URL"},
      {"gh pr view https://github.com@evil.test/", "gh URL"},
      {"gh pr view https://github.com:8443/", "gh URL"},
      {"gh pr view --x=//evil.test", "gh URL"},
  };
  for (const auto& c : cases)
    EXPECT_THAT([&] { ValidateReadOnlyCommand(c.first, false); }, ThrowsText(c.second)) << c.first;
}

TEST(ReadOnlyCommands, SplitsWordsAsAShellDoes) {
  EXPECT_THAT(TokenizeShell(R"(a  "b \" c"'d\' '' e\ f)"), ElementsAre("a", R"(b " cd\)", "", "e f"));
}

}  // namespace
}  // namespace orvane::automations
