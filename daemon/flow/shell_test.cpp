#include "flow/shell.h"

#include "base/process.h"
#include "base/testing/testing.h"

namespace orvane::flow {
namespace {

// In `output`, "@" stands for the value.
TEST(Shell, RealShellsTakeHostileValuesAsData) {
  const struct {
    const char *command, *output;
  } cases[] = {
      {"say {{x}}", "@"},
      {"say 'a {{x}} b' \"c {{ x }} d\"", "a @ bc @ d"},
      {"say \"$(say {{x}} \"{{x}}\")\"", "@@"},
      {"# don't\nsay {{x}}", "@"},
      {"true # {{x}}\nsay a#{{x}}", "a#@"},
      {"(true)# it's\nsay $(true)#{{x}}", "#@"},
      {"say \"${{x}}\" ${{x}}", "$@$@"},
      {"a=1; say \"$a{{x}}\" \"${a}{{x}}\" ${#a} {{x}}", "1@1@1@"},
      {"a=${b:-{{x}}}; say \"$a\"", "@"},
      {"say \"$( (true); say {{x}} )\"", "@"},
      {"say \"$(say case) $((1 + (2))) {{x}}\" `say b`{{x}}", "case 3 @b@"},
      {"case a in a) say {{x}};; esac", "@"},
      {"eval true; sh -c true | say {{x}} && say {{missing}}", "@{{missing}}"},
  };
  const std::string values[] = {"",
                                "O'Brien",
                                "'; touch ran; '",
                                "\"; touch ran; \"",
                                "$(touch ran)",
                                "(touch ran)",
                                "`touch ran`",
                                "\ntouch ran #",
                                "\\'; touch ran #",
                                "a\\",
                                "); touch ran; (",
                                "} *"};
  const TempDir dir;
  for (const auto& c : cases) {
    for (const std::string& value : values) {
      const std::string script =
          "say() { printf %s \"$@\"; }\n" + RenderShell(c.command, Scope(Variables{{"x", value}}));
      for (const char* shell : {"dash", "bash"}) {
        const RunResult result = RunCommand(Patiently(), {{shell, "-c", script}, dir.path(), BareEnv(dir.path())});
        EXPECT_EQ(result.out + result.err, ReplaceAll(c.output, "@", value)) << shell << ": " << script;
        ASSERT_FALSE(Exists(dir / "ran")) << shell << ": " << script;
      }
    }
  }
}

TEST(Shell, RefusesPlacesThatNoQuotingProtects) {
  const std::pair<const char*, Strings> cases[] = {
      {"inside backticks", {"echo `echo {{x}}`", "echo \"`echo \\` {{x}}`\""}},
      {"in a heredoc", {"cat <<E\n# {{x}}\nE", "cat <<E\nE\necho {{x}}"}},
      {"as an argument of eval, ssh or sh -c",
       {"eval {{x}}", "ssh host '{{x}}'", "/bin/bash -lc \"{{x}}\"", "\"sh\" -c {{x}}", "s\\h '-c' {{x}}",
        "eval \"$(true; echo {{x}})\"", "eval 2>&1 {{x}}", "eval<&0 {{x}}", "sh -c \"echo $(date) {{x}}\"",
        "eval <(true) {{x}}", "ev\\\nal {{x}}", "(eval {{x}})"}},
      {"inside $(( ))", {"echo $(( {{x}} + 1 ))", "echo \"$(( (1) + $(echo {{x}}) ))\""}},
      {"inside (( ))", {"(( {{x}} > 1 ))"}},
      {"inside ${ }", {"echo \"${a:-\"{{x}}\"}\"", "echo ${a[{{x}}]}"}},
      {"after case inside $( )",
       {"echo \"$(case a in a) echo {{x}};; esac)\"", "echo \"$(if :; then case a in a) {{x}}"}},
      {"after an escape in $'...'", {"echo $'\\'' {{x}}", "echo $'\\{{x}}'"}},
      {"as an argument of trap", {"trap {{x}} EXIT", "trap -- \"echo {{x}}\" INT"}},
      {"as an argument of let", {"let {{x}}", "builtin let \"n = {{x}} + 1\""}},
      {"as an argument of declare -a, -A, -i or -n",
       {"declare -i n={{x}}", "f() { local -ar a={{x}}; }", "typeset +n r={{x}}", "readonly -a a={{x}}"}},
      {"inside [[ ]]", {"[[ {{x}} -eq 1 ]]", "[[ a && ( 1 -lt \"{{x}}\" ) ]]", "[[ $(echo {{x}}) -gt 0 ]]"}},
      {"inside an array subscript", {"a[{{x}}]=1", "declare a[\"{{x}}\"]=1", "a=(['{{x}}']=1)"}},
      {"as the name of a variable",
       {"declare {{x}}=1", "local -r \"{{x}}\"", "read -r {{x}}", "printf -v {{x}} %s a", "[ -v {{x}} ]"}},
      {"inside $[ ]", {"echo $[ {{x}} + 1 ]", "echo \"$[ a[1] + {{x}} ]\""}},
  };
  for (const auto& [where, commands] : cases) {
    for (const std::string& command : commands) {
      EXPECT_THAT([&] { CheckShell(command); }, ThrowsText("{{x}} " + std::string(where) + " would run")) << command;
      EXPECT_EQ(RenderShell(command, Scope(Variables())), command);
    }
  }
  CheckShell("bash --norc script.sh {{x}}");
  CheckShell("[ -n {{x}} ] && [[ a ]] && echo \"a[{{x}}]\" $[1] {{x}}; local -r v={{x}}; export w={{x}} a[1]={{x}}");
  CheckShell("printf %s {{x}}; test -n {{x}}; declare a= b={{x}}; readonly r={{x}}");
}

TEST(Shell, BoundsTheEnvironment) {
  EXPECT_EQ(ShellEnv({{"build-log.final", "v"}}), (Variables{{"ORVANE_VAR_BUILD_LOG_FINAL", "v"}}));
  EXPECT_THAT(
      [] {
        ShellEnv({{"a", std::string(kShellVarMaxBytes + 1, 'x')}});
      },
      ThrowsText("variable \"a\" is 1025 KB, over the 1024 KB limit for shell steps"));
  Variables nine;
  for (char name = 'a'; name <= 'i'; ++name) nine[{name}] = std::string(kShellVarMaxBytes, 'x');
  EXPECT_THAT([&] { ShellEnv(nine); }, ThrowsText("over 8192 KB in total, the limit for shell steps (at \"i\")"));
}

}  // namespace
}  // namespace orvane::flow
