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
      {"say ${b:-\"{{x}}\"}", "@"},
      {"say \"$( (true); say {{x}} )\"", "@"},
      {"say \"$(say case) $((1 + (2))) {{x}}\" `say b`{{x}}", "case 3 @b@"},
      {"case a in a) say {{x}};; esac", "@"},
      {"eval true; sh -c true | say {{x}} && say {{missing}}", "@{{missing}}"},
      {"say {{x}} >f; sed -n p -- f {{x}} 2>/dev/null", "@"},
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
                                "} *",
                                "-e1e touch ran"};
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

// Programs that take code in an option, or as their first argument, or that make one of a value.
TEST(Shell, RefusesValuesThatProgramsRunAsCode) {
  const std::pair<const char*, Strings> cases[] = {
      {"as an argument of alias", {"alias a={{x}}; a", "alias a=\"ls {{x}}\"", "builtin alias -- b='{{x}}'"}},
      {"as code for python3 -c",
       {"python3 -c {{x}}", "python3 -c\"{{x}}\"", "python3 -Ic 'print({{x}})'", "env A=1 python3 -c {{x}}"}},
      {"as code for python3.11 -c", {"/usr/bin/python3.11 -u -c {{x}}"}},
      {"as code for perl -e", {"perl -e {{x}}", "perl -lne 'print {{x}}'", "perl -e{{x}}", "command perl -pe {{x}} f"}},
      {"as code for perl -M", {"perl -M{{x}} -e 1"}},
      {"as code for ruby -e", {"ruby -e {{x}}", "sudo -u bob ruby -we \"{{x}}\""}},
      {"as code for node -e", {"node -e {{x}}", "timeout 5 node -e \"{{x}}\""}},
      {"as code for node -p", {"node -pe {{x}}"}},
      {"as code for node --eval", {"node --eval {{x}}", "node --eval={{x}}"}},
      {"as code for nodejs --eval", {"nodejs --eval=\"{{x}}\""}},
      {"as code for node --require", {"node --require {{x}} app.js"}},
      {"as code for php -r", {"php -r {{x}}"}},
      {"as code for lua -e", {"lua -e {{x}}"}},
      {"as the program of awk",
       {"awk {{x}}", "awk '{ print \"{{x}}\" }' f", "awk -F: -v a=1 '/{{x}}/' f", "awk -- {{x}}",
        "find . -exec awk \"{{x}}\" {} +", "echo a | awk \"$(echo {{x}})\""}},
      {"as the program of mawk", {"busybox mawk -W interactive {{x}}"}},
      {"as code for gawk -e", {"gawk -e {{x}}", "gawk -f lib.awk -e 'BEGIN { {{x}} }'"}},
      {"as code for gawk --source", {"gawk --source={{x}}"}},
      {"as code for env -S", {"env -S {{x}}", "env -S\"{{x}}\"", "/usr/bin/env -iS {{x}}"}},
      {"as code for env --split-string", {"env --split-string={{x}}"}},
      {"as code for su -c", {"su -c {{x}}", "su bob -c \"{{x}}\"", "su - bob -lc {{x}}"}},
      {"as code for su --command", {"su --command={{x}} bob"}},
      {"as code for runuser -c", {"runuser -u bob -c {{x}}"}},
      {"as code for git -c",
       {"git -c core.pager={{x}} log", "git -c \"core.sshCommand={{x}}\" fetch", "git -c alias.a='!{{x}}' a",
        "git -C repo -c {{x}} status", "git -c{{x}} log"}},
      {"as code for git --config-env", {"git --config-env={{x}} log"}},
      {"as an argument of watch", {"watch {{x}}", "watch -n 5 \"ls {{x}}\""}},
      {"as the file of source", {"source {{x}}", "command source \"{{x}}\""}},
      {"as the file of .", {". {{x}}", "true && . ./{{x}}.sh", "builtin . {{x}}"}},
      {"among the options of python3", {"python3 {{x}}", "python3 -u {{x}} s.py", "python3 -{{x}}"}},
      {"among the options of perl", {"perl -pe 's/a/b/' {{x}}", "perl -{{x}}"}},
      {"among the options of env", {"env {{x}}", "env -u A {{x}}", "env --unset A {{x}}"}},
      {"among the options of git", {"git {{x}} log", "git --{{x}} log"}},
      {"among the options of bash", {"bash {{x}}", "bash -o pipefail {{x}}"}},
      {"among the options of su", {"su {{x}}", "su bob {{x}}"}},
      {"among the options of awk", {"awk -f prog.awk {{x}}", "awk --file prog.awk {{x}}", "awk --fi=prog.awk {{x}}"}},
      {"as an argument of eval, ssh or sh -c",
       {"find . -exec sh -c {{x}} \\;", "xargs bash -c {{x}}", "exec zsh -ec {{x}}", "nohup bash -o x -c {{x}}"}},
      {"as the program of sed", {"sed {{x}} f", "sed -n \"{{x}}\" f", "sed -- 's/{{x}}/b/' f"}},
      {"as code for sed -e", {"sed -e {{x}} f", "sed -ne{{x}}", "sed -n -e 1p -e \"s/a/{{x}}/e\""}},
      {"as code for sed --expression", {"sed --expression={{x}} f", "sed --expression {{x}}"}},
      // GNU sed reads "-e..." among its files as an option.
      {"among the options of sed", {"sed -n 1p {{x}}", "sed -e 1p f {{x}}", "sed -f s.sed -i {{x}}"}},
      {"as code for flock -c", {"flock /tmp/lk -c {{x}}", "flock -w 5 /tmp/lk -c \"echo {{x}}\""}},
      {"as code for flock --command", {"flock /tmp/lk --command {{x}}"}},
      {"as code for script -c", {"script -qc {{x}}", "script -q out.log -c \"{{x}}\""}},
      {"as code for script --command", {"script --command={{x}}"}},
      {"as code for vim -c", {"vim -c {{x}}", "vim f -c \"s/a/{{x}}/\""}},
      {"as code for vim +", {"vim +{{x}}", "vim f '+{{x}}'"}},
      {"as code for nvim --cmd", {"nvim --cmd {{x}}"}},
      {"as code for ex -c", {"ex -c {{x}} f"}},
      {"as code for vi +", {"vi +{{x}} f"}},
      {"as an argument of tmux",
       {"tmux new {{x}}", "tmux new-window -d \"{{x}}\"", "tmux split-window {{x}}", "tmux run-shell {{x}}",
        "tmux if-shell true {{x}}", "tmux send-keys -t a {{x}} Enter"}},
      {"as an argument of screen", {"screen -dm {{x}}", "screen -X stuff {{x}}"}},
      {"as the program of timeout",
       {"timeout --kill-after 1 5 {{x}}", "timeout 5 {{x}}", "timeout -s KILL 5 ./{{x}}",
        "timeout -k 1 5 \"{{x}}\" a"}},
      {"as the program of sudo",
       {"sudo {{x}}", "sudo -u bob {{x}} a", "sudo A=1 {{x}}", "sudo --user bob {{x}}", "sudo --us bob {{x}}"}},
      {"as the program of xargs",
       {"xargs {{x}}", "xargs -I{} {{x}} {}", "xargs -n 1 {{x}}", "xargs --max-args 1 {{x}}"}},
      {"as the program of nohup", {"nohup {{x}} &"}},
      {"as the program of nice", {"nice -n 5 {{x}}"}},
      {"as the program of flock", {"flock /tmp/lk {{x}}"}},
      {"as the program of chroot", {"chroot /srv {{x}}"}},
      {"as the program of stdbuf", {"stdbuf -oL {{x}}"}},
      {"as the program of taskset", {"taskset 3 {{x}}"}},
      {"as the program of doas", {"doas {{x}}"}},
      {"as the program of setsid", {"setsid {{x}}"}},
      {"as the program of ionice", {"ionice -c 3 {{x}}"}},
      {"as the program of time", {"time {{x}}"}},
      {"among the options of timeout", {"timeout {{x}} make"}},
      {"as code for python3 -c", {"timeout 5 python3 -c {{x}}", "nice -n 5 sudo -u bob python3 -c {{x}}"}},
      {"as code for perl -e", {"flock /tmp/lk perl -e {{x}}", "xargs -0 perl -e {{x}}"}},
      {"before a pipe into sh",
       {"echo {{x}} | sh", "printf '%s\\n' {{x}} | sudo -u bob sh", "echo {{x}} |& sh -s a", "echo {{x}} | (sh)",
        "echo \"$(echo {{x}})\" | sh -"}},
      {"before a pipe into bash", {"echo {{x}} | { bash; }", "echo $(echo {{x}} | bash -x)", "{ echo {{x}}; } | bash"}},
      {"before a pipe into python3", {"echo {{x}} | python3", "echo {{x}} | timeout 5 python3 -u -"}},
      {"before a pipe into perl", {"echo {{x}} > f; cat f | perl", "echo {{x}} | env A=1 perl"}},
  };
  for (const auto& [where, commands] : cases) {
    for (const std::string& command : commands) {
      EXPECT_THAT([&] { CheckShell(command); }, ThrowsText("{{x}} " + std::string(where) + " would run")) << command;
    }
  }
  EXPECT_THAT([] { CheckShell("python3 -c {{report.summary}}"); },
              ThrowsText(R"(read "$ORVANE_VAR_REPORT" instead (a large value: the file "$ORVANE_VAR_FILE_REPORT"))"));
}

TEST(Shell, QuotesTheArgumentsOfThoseSamePrograms) {
  const char* commands[] = {
      "echo {{x}}",
      "python3 script.py {{x}}",
      "python3 -u script.py -c {{x}}",
      "python3 -m http.server {{x}}",
      "python3 -W ignore -c 'import sys; print(sys.argv[1])' {{x}}",
      "perl script.pl -e {{x}}",
      "perl -e 'print @ARGV' -- {{x}}",
      "node app.js --eval {{x}}",
      "awk '{ print $1 }' {{x}}",
      "awk -v name={{x}} -F: '$1 == name' /etc/passwd",
      "awk -f prog.awk -- {{x}}",
      "env A={{x}} make",
      "env -u A B={{x}} make -C {{x}}",
      "su bob -c 'id' -- {{x}}",
      "git commit -m {{x}}",
      "git -C {{x}} status",
      "git log --format=%s -- {{x}}",
      "git -c core.pager=cat log {{x}}",
      "bash script.sh {{x}}",
      "bash -e -o pipefail script.sh {{x}}",
      "echo alias; echo {{x}}",
      "source ./env.sh {{x}}",
      "find . -name {{x}}",
      "cat ./{{x}}.txt",
      "echo . {{x}}",
      "sed -n 1p -- {{x}}",
      "sed -n 1p ./{{x}}",
      "sed -e 's/a/b/' -- {{x}}",
      "sed -f prog.sed -- {{x}}",
      "sed -i -e s/a/b/ -- {{x}}",
      "sed -f {{x}} -- f",
      "tmux new -d -s build; echo {{x}}",
      "timeout 5 ./run.sh {{x}}",
      "timeout --kill-after 1 5 ./run.sh {{x}}",
      "awk --file prog.awk -- {{x}}",
      "env --unset A make {{x}}",
      "chroot --userspec u:g /srv ./run {{x}}",
      "timeout -s KILL 5 make {{x}}",
      "sudo -u bob make install PREFIX={{x}}",
      "xargs -n 1 echo {{x}}",
      "nohup ./serve --port {{x}}",
      "flock /tmp/lk ./run.sh {{x}}",
      "flock -w 5 /tmp/lk make {{x}}",
      "script -q -c 'make test' ./{{x}}.log",
      "echo {{x}} | python3 script.py",
      "echo {{x}} | sh ./script.sh",
      "echo {{x}} | sh -c 'cat'",
      "echo {{x}} | grep -c sh",
      "echo {{x}} || sh",
      "echo {{x}} | awk '{ print }' | sed 1p",
      "curl -s url | sh; echo {{x}}",
  };
  for (const char* command : commands) {
    EXPECT_NO_THROW(CheckShell(command)) << command;
    EXPECT_EQ(RenderShell(command, Scope(Variables{{"x", "a b"}})), ReplaceAll(command, "{{x}}", "'a b'")) << command;
  }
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
