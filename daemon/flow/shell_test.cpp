/*
 * Pins down where a shell command may carry a placeholder such as {{x}} and what a value becomes
 * there. Two gates are exercised: CheckShell judges a command with no value at hand, and
 * RenderShell puts a value in and can still refuse it for a leading "-". Tables of refused
 * commands go through expectRefused, whose key holds the expected reason and also picks the gate;
 * accepted commands are rendered, and many are then run. The tests that start dash or bash use
 * values that would create a file named "ran" in a temporary folder, and they look for that file
 * after the shell ends. The last test covers the names and size limits of the variables that
 * ShellEnv makes for a step.
 */
#include "flow/shell.h"

#include "base/process.h"
#include "base/testing/testing.h"

namespace orvane::flow {
namespace {

// The command, or nothing when the value is refused.
std::optional<std::string> renderedOrRefused(std::string_view command, const std::string& value) {
  try {
    // Only the name x is bound, so a placeholder of another name stays in the text as it stands.
    // The case that prints {{missing}} relies on this: its expected output is the value followed
    // by the placeholder itself.
    return RenderShell(command, Scope(Variables{{"x", value}}));
  } catch (const Error& error) {
    // Only a refusal becomes an empty result. Any other error goes on to the test runner, because
    // callers skip some refused values and would otherwise pass over a real failure without a
    // word.
    if (!error.Is(ErrUnsafeShell)) throw;
    return std::nullopt;
  }
}

// fmt halves the braces, so four of them print two: for "inside backticks" the text is "{{x}}
// inside backticks would run". The reason stands between the placeholder and "would run", so a
// command that is refused, but for another reason than its key says, still fails the test.
auto refused(std::string_view where) { return ThrowsText(fmt::format("{{{{x}}}} {} would run", where)); }

// A value that would begin an option is refused when the step runs, once the value is known to begin with "-".
void expectRefusedAsOption(const std::string& command) {
  // Three shapes of an option: a short one with its argument after a space, a long one joined by
  // "=", and a short one with the argument right behind its letter. They need not be options of
  // the program under test. Ruby knows no --upload-pack, yet a value that reads so must be refused
  // among its options too, since the leading "-" decides.
  for (const char* value : {"-c touch ran", "--upload-pack=touch ran", "-etouch ran"}) {
    EXPECT_THAT(
        [&] {
          // CheckShell is not asked here, as it sees no value and these places may well be
          // accepted when the step is saved. The text looked for is the common part of the
          // message, so these cases prove that the value is refused but not which program the
          // message names: that part of the table's key goes unchecked.
          RenderShell(command, Scope(Variables{{"x", value}}));
        },
        ThrowsText("would run its value"))
        << command << " with " << value;
  }
}

// Each command, under the reason for its refusal; "among the options of" any program is refused at the run.
void expectRefused(std::span<const std::pair<const char*, Strings>> cases) {
  // The table is a list of pairs and not a map, so a key may come twice, as "as code for python3
  // -c" does, and both entries are run.
  for (const auto& [where, commands] : cases) {
    for (const std::string& command : commands) {
      // The wording of the key chooses the gate. "among the options of ruby" sends "ruby -x {{x}}"
      // to be rendered with three values, while "as code for ruby -e" expects CheckShell to throw
      // before a value is known. Moving a command between such keys changes the moment at which it
      // is tested, and a reworded prefix would send its commands down the other branch.
      if (std::string_view(where).starts_with("among the options of")) {
        expectRefusedAsOption(command);
      } else {
        // No value is given, so a refusal here holds for whatever would come later: the place
        // alone decides, and even a harmless word would be turned away.
        EXPECT_THAT([&] { CheckShell(command); }, refused(where)) << command;
      }
    }
  }
}

// In `output`, "@" stands for the value.
TEST(Shell, RealShellsTakeHostileValuesAsData) {
  // The value stands bare, in either kind of quotes, in nested substitutions, defaults, comments
  // and a case arm, and has to be quoted for each of them. In "true # {{x}}\nsay a#{{x}}" the
  // first "#" begins a comment, where a value that holds a newline must not end the comment and go
  // on as a command. The second "#" is in the middle of a word and so plain text, which gives
  // "a#@".
  const struct {
    // The commands print through say, which puts nothing between its arguments: 'a {{x}} b' and "c
    // {{ x }} d" come out as "a @ bc @ d". A "$" right before a placeholder is plain text, so
    // "${{x}}" prints "$@". One output serves both shells, so a command that dash and bash read
    // differently cannot join this table.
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
      {": ${b:={{x}}}; say \"$b\"", "@"},
      {"a=${b:={{x}}}; say \"$a$b\"", "@@"},
      {"say ${b:-\"{{x}}\"}", "@"},
      {"say \"$( (true); say {{x}} )\"", "@"},
      {"say \"$(say case) $((1 + (2))) {{x}}\" `say b`{{x}}", "case 3 @b@"},
      {"case a in a) say {{x}};; esac", "@"},
      {"eval true; sh -c true | say {{x}} && say {{missing}}", "@{{missing}}"},
      {"say {{x}} >f; sed -n p -- f {{x}} 2>/dev/null", "@"},
  };
  // These try to close a single or double quote, open a substitution, a subshell or backquotes,
  // start a new line, or close the ")" or "}" around them. The one that ends in a backslash would
  // take the meaning from a closing quote behind it. None ends in a newline, because $( ) strips
  // those and the output could no longer match. The last reads as a sed option whose script runs a
  // command, for the places where a program still looks for options.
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
      // A value that begins with "-" may not begin a word where the function reads options.
      const auto rendered = renderedOrRefused(c.command, value);
      // A refusal is excused only for a value with a leading "-". If such a value does render, it
      // is run and compared like the others. For any other value the next line fails, as all these
      // places can be quoted.
      if (!rendered && value.starts_with('-')) continue;
      ASSERT_TRUE(rendered) << c.command;
      // The function stands in front of the rendered text, so no value can reach its definition.
      // printf has a fixed format and repeats it for each argument: say a b prints "ab". echo
      // would blur the result, since the one built into dash interprets backslashes, which some of
      // the values hold.
      const std::string script = "say() { printf %s \"$@\"; }\n" + *rendered;
      for (const char* shell : {"dash", "bash"}) {
        // The script is a single argument of -c, so no further shell reads it on the way. It runs
        // in the temporary folder, so that a relative "touch ran" leaves its file where the check
        // below looks.
        const RunResult result = RunCommand(Patiently(), {{shell, "-c", script}, dir.path(), BareEnv(dir.path())});
        // Standard error is joined to the output, so a complaint of the shell, such as a syntax
        // error from a quote that never closes, fails the comparison too. A trace: with a=1, the
        // words "$a{{x}}", "${a}{{x}}", ${#a} and {{x}} print 1@, 1@, 1 and @, hence "1@1@1@", and
        // for O'Brien each "@" becomes that name.
        EXPECT_EQ(result.out + result.err, ReplaceAll(c.output, "@", value)) << shell << ": " << script;
        // This one stops the test at once. The folder is shared by all cases, so a file left
        // behind by one run would be blamed on every run after it.
        ASSERT_FALSE(Exists(dir / "ran")) << shell << ": " << script;
      }
    }
  }
}

TEST(Shell, RefusesPlacesThatNoQuotingProtects) {
  // In these places a shell gives the value a second reading after the quotes are gone, so quoting
  // cannot help. eval parses its joined arguments again, trap keeps its argument as code for
  // later, and bash evaluates names and subscripts in arithmetic, where a[$(touch ran)] runs its
  // substitution. The spellings matter as well: "sh" -c, s\h '-c' and an eval broken by a
  // backslash at a line's end are the same commands to a shell, so they must be recognized as
  // such.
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
      // The shell assigns the value, then expands the variable unquoted: split into words, and each a glob.
      {"inside a ${ } that assigns, whose value the shell splits and globs",
       {"printf '[%s]' ${b:={{x}}}", "rm -f -- ${b={{x}}}", "echo ${b:=a{{x}}}", "f ${b:=\"{{x}}\"}"}},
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
      // This table has a loop of its own and does not use expectRefused, because every command
      // gets the second check below as well.
      EXPECT_THAT([&] { CheckShell(command); }, refused(where)) << command;
      // With no x in scope nothing is put in, and the text comes back unchanged without a refusal,
      // even though CheckShell rejects the same command. A refusal while rendering therefore needs
      // a value that would be placed.
      EXPECT_EQ(RenderShell(command, Scope(Variables())), command);
    }
  }
  // The lines from here on are neighbours of the refused places and must stay usable. --norc takes
  // no argument, so script.sh is the script, and the value behind it is only that script's first
  // parameter.
  CheckShell("bash --norc script.sh {{x}}");
  // The value stands next to each construct and not inside it: in [ ] and not [[ ]], in quotes
  // where "a[" is mere text for echo, after a finished $[1], in a local without -i, and as what is
  // assigned to a[1], whose subscript is a constant. [ -n ] tests a string, whereas the refused [
  // -v ] takes the name of a variable, whose subscript bash would evaluate.
  CheckShell("[ -n {{x}} ] && [[ a ]] && echo \"a[{{x}}]\" $[1] {{x}}; local -r v={{x}}; export w={{x}} a[1]={{x}}");
  // Without attributes, declare and readonly store the value as text. The refused forms differ by
  // one letter: -i makes bash evaluate the value as arithmetic, -n makes it the name of another
  // variable, and with -a a value in parentheses can be read as a list of elements.
  CheckShell("printf %s {{x}}; test -n {{x}}; declare a= b={{x}}; readonly r={{x}}");
  // The variable of printf -v is the fixed word line and the format is fixed too, so the value is
  // only data for %s. For wait, the "--" ends the options; without it a value such as "-pname"
  // would name a variable to assign.
  CheckShell("printf -v line %s {{x}}; printf -v line -- %s {{x}}; wait -n -p pid -- {{x}}");
}

// Programs that take code in an option, or as their first argument, or that make one of a value.
TEST(Shell, RefusesValuesThatProgramsRunAsCode) {
  // The command is read as the program would read it. A word of several short options is taken
  // apart: python3 -Ic ends in -c, and perl -lne in -e. "node -pe" is reported as node -p, the
  // first letter of the word that takes code. Prefixes are followed to the program behind them: in
  // "nice -n 5 sudo -u bob python3 -c {{x}}" the 5 belongs to nice, bob to sudo, and the value to
  // python3. The reason gives the base name with its version, so /usr/bin/python3.11 shows as
  // python3.11.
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
      // What the manuals give besides: gawk's -W takes its long options (source=...), mawk's "exec"; ruby's -x, -W
      // and -T take a value only in their own word, so the next is the script; lua -l requires a module; php runs the
      // file of -f, loads the extension of -z, and takes settings such as auto_prepend_file from -d and the file of -c.
      {"as code for gawk -W", {"gawk -W {{x}} 1", "gawk -W source={{x}}"}},
      {"as code for mawk -W", {"mawk -W {{x}} prog.awk"}},
      {"among the options of ruby", {"ruby -x {{x}}", "ruby -W {{x}}", "ruby -T {{x}}"}},
      {"as code for lua -l", {"lua -l {{x}} s.lua"}},
      {"as code for lua5.4 -l", {"lua5.4 -l {{x}} -e 1"}},
      {"as code for php -f", {"php -f {{x}}"}},
      {"as code for php -z", {"php -z {{x}} s.php"}},
      {"as code for php -d", {"php -d {{x}} s.php"}},
      {"as code for php -c", {"php -c {{x}} s.php"}},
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
      {"as the program of env", {"env {{x}}", "env -u A {{x}}", "env --unset A {{x}}"}},
      {"among the options of git", {"git {{x}} log", "git --{{x}} log"}},
      {"among the options of bash", {"bash {{x}}", "bash -o pipefail {{x}}"}},
      {"among the options of su", {"su {{x}}", "su bob {{x}}"}},
      {"among the options of awk", {"awk -f prog.awk {{x}}", "awk --file prog.awk {{x}}", "awk --fi=prog.awk {{x}}"}},
      {"as an argument of eval, ssh or sh -c",
       {"find . -exec sh -c {{x}} \\;", "xargs bash -c {{x}}", "exec zsh -ec {{x}}", "nohup bash -o x -c {{x}}"}},
      {"as the program of sed", {"sed {{x}} f", "sed -n \"{{x}}\" f", "sed -- 's/{{x}}/b/' f"}},
      {"as code for sed -e", {"sed -e {{x}} f", "sed -ne{{x}}", "sed -n -e 1p -e \"s/a/{{x}}/e\""}},
      {"as code for sed --expression", {"sed --expression={{x}} f", "sed --expression {{x}}"}},
      {"as code for sed -f", {"sed -f {{x}} -- f"}},
      {"as code for awk -f", {"awk -f {{x}} data"}},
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
  // Several rows hinge on which words an option uses up. In "sudo --us bob {{x}}" the shortened
  // --user takes bob, so the value is the program; in "timeout -k 1 5 "{{x}}" a" the 1 goes to -k
  // and the 5 is the duration. If --us were thought to take no argument, bob would pass for the
  // program and the value for one of its arguments, and the command would be accepted.
  expectRefused(cases);
  // The advice follows the first part of the placeholder's path: {{report.summary}} leads to
  // ORVANE_VAR_REPORT, with nothing of "summary" in the name, so the step has to pick the field
  // out of that variable itself. The message also offers the file form, for a value that is large.
  EXPECT_THAT([] { CheckShell("python3 -c {{report.summary}}"); },
              ThrowsText(R"(read "$ORVANE_VAR_REPORT" instead (a large value: the file "$ORVANE_VAR_FILE_REPORT"))"));
}

// The other half of the bargain: the same programs, with the value where they take it as data. The
// order of words often makes the difference. python3 stops reading options at its script, so in
// "python3 -u script.py -c {{x}}" the -c belongs to script.py, while "python3 -c {{x}}" is code. A
// failure here after a change to the program tables means that the check has become too strict for
// ordinary steps.
TEST(Shell, QuotesTheArgumentsOfThoseSamePrograms) {
  // Some rows that a small change could upset: "awk -v name={{x}} -F: '$1 == name'" still has its
  // program in the quoted word behind the options. "echo {{x}} | sh ./script.sh" gives sh its code
  // from a file, so its input is only data. "gdb -batch -c {{x}}" names a core file, although -c
  // takes code for many other programs. "echo {{x}} || sh" is no pipe, and in "curl -s url | sh;
  // echo {{x}}" the pipe has ended before the value comes.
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
      "env A={{x}} ./build.sh",
      "env -u A B={{x}} ./build.sh -C {{x}}",
      "sudo A={{x}} ./build.sh",
      "sudo -- A={{x}} ./build.sh",
      "su bob -c 'id' -- {{x}}",
      "git commit -m {{x}}",
      "git -C {{x}} status",
      "git log --format=%s -- {{x}}",
      "git -c core.pager=cat log {{x}}",
      "bash script.sh {{x}}",
      "bash -e -o pipefail script.sh {{x}}",
      "echo alias; echo {{x}}",
      "alias ll='ls -l'; echo {{x}}; echo e {{x}}",
      "source ./env.sh {{x}}",
      "find . -name {{x}}",
      "cat ./{{x}}.txt",
      "echo . {{x}}",
      "sed -n 1p -- {{x}}",
      "sed -n 1p ./{{x}}",
      "sed -e 's/a/b/' -- {{x}}",
      "sed -f prog.sed -- {{x}}",
      "sed -i -e s/a/b/ -- {{x}}",
      "tmux new -d -s build; echo {{x}}",
      "timeout 5 ./run.sh {{x}}",
      "timeout --kill-after 1 5 ./run.sh {{x}}",
      "awk --file prog.awk -- {{x}}",
      "env --unset A make -C {{x}}",
      "chroot --userspec u:g /srv ./run {{x}}",
      "timeout -s KILL 5 make -C {{x}}",
      "sudo -u bob make -C {{x}} install",
      "xargs -n 1 echo {{x}}",
      "nohup ./serve --port {{x}}",
      "flock /tmp/lk ./run.sh {{x}}",
      "flock -w 5 /tmp/lk make -C {{x}} test",
      "script -q -c 'make test' ./{{x}}.log",
      "echo {{x}} | python3 script.py",
      "echo {{x}} | sh ./script.sh",
      "echo {{x}} | sh -c 'cat'",
      "echo {{x}} | grep -c sh",
      "echo {{x}} || sh",
      "echo {{x}} | awk '{ print }' | sed 1p",
      "curl -s url | sh; echo {{x}}",
      // echo, printf, grep and cp run no word that they are given.
      "echo make {{x}}",
      "printf '%s %s\\n' python3 {{x}}",
      "grep -e ssh -- {{x}}",
      "cp install {{x}}",
      "sudo echo eval {{x}}",
      "command -v {{x}}",
      "git init -b {{x}}",
      "python3 -m cProfile -o out.prof s.py {{x}}",
      "xargs -a {{x}} echo",
      "exec 3> >(cat); echo {{x}} >&3",
      "echo {{x}}; coproc cat",
      "echo {{x}} | sed 's/a/b/' -",
      "echo {{x}} | xargs -I{} cp {} dir",
      "env -- ./run.sh {{x}}",
      "strace -f -o trace.log ./run.sh {{x}}",
      "parallel echo ::: {{x}}",
      "wget -q -O out.html -- {{x}}",
      "rg -n -e {{x}} src",
      "fd -e c -x wc -l -- {{x}}",
      "gdb -batch -ex bt -- ./prog {{x}}",
      "php -d display_errors=1 s.php {{x}}",
      "lua -l socket s.lua {{x}}",
      "ruby -W0 s.rb {{x}}",
      "mawk -W interactive '{ print }' -- {{x}}",
      "git hook run pre-commit -- {{x}}",
      "strace -E RELEASE={{x}} ./run.sh",
      "docker run --rm -e NAME={{x}} --env TAG={{x}} img",
      "systemd-run --user -E RELEASE={{x}} ./run.sh",
      "gdb -batch -p {{x}} -ex bt",
      "gdb -batch -c {{x}} -ex bt -- ./prog",
  };
  for (const char* command : commands) {
    EXPECT_NO_THROW(CheckShell(command)) << command;
    // In this table every placeholder stands outside quotes, so a plain replacement foretells the
    // whole text: "cat ./{{x}}.txt" must become "cat ./'a b'.txt". The rest of the command has to
    // come back unchanged, and the space in the value makes sure that there is something to quote.
    // A row with the placeholder inside quotes would need another expectation than this one.
    EXPECT_EQ(RenderShell(command, Scope(Variables{{"x", "a b"}})), ReplaceAll(command, "{{x}}", "'a b'")) << command;
  }
}

// What the manuals of git, tar, make, sqlite3, the editors, the debuggers and the others name as running a command,
// evaluating code or reading a file of it.
TEST(Shell, RefusesValuesThatTheKnownProgramsRun) {
  // Subcommands have options of their own, and the reason then gives the whole chain, such as "git
  // clone -c" or "docker container run -e". Options in front of the subcommand are passed over
  // first: in "git -C repo fetch --upload-pack {{x}}" repo is the argument of -C and fetch the
  // subcommand. For make even an assignment is code, since make expands the values of its
  // variables and a $(shell ...) in one runs, so "make V={{x}}" is refused like an argument that
  // names a target.
  const std::pair<const char*, Strings> cases[] = {
      {"as code for git clone --upload-pack",
       {"git clone --upload-pack={{x}} repo", "git clone --upload-pack {{x}} repo"}},
      {"as code for git clone -c", {"git clone -c core.sshCommand={{x}} repo"}},
      {"as code for git clone --template", {"git clone --template={{x}} repo"}},
      {"as code for git fetch --upload-pack",
       {"git fetch --upload-pack={{x}}", "git -C repo fetch --upload-pack {{x}}"}},
      {"as code for git pull --upload-pack", {"git pull --upload-pack {{x}} origin"}},
      {"as code for git ls-remote --upload-pack", {"git ls-remote --upload-pack={{x}} origin"}},
      {"among the options of git fetch", {"git fetch origin {{x}}", "git fetch {{x}}"}},
      {"as code for git push --receive-pack", {"git push --receive-pack={{x}} origin main"}},
      {"as code for git push --exec", {"git push --exec={{x}} origin"}},
      {"as code for git archive --exec", {"git archive --exec {{x}} --remote=r HEAD"}},
      {"as code for git grep -O", {"git grep -O{{x}} foo", "git grep -O {{x}} foo"}},
      {"as code for git grep --open-files-in-pager", {"git grep --open-files-in-pager={{x}} foo"}},
      {"among the options of git grep", {"git grep {{x}}", "git grep -n foo {{x}}"}},
      {"as code for git rebase --exec", {"git rebase --exec {{x}} main", "git rebase -i --exec={{x}} main"}},
      {"as code for git rebase -x", {"git rebase -x {{x}} main"}},
      {"as code for git difftool --extcmd", {"git difftool --extcmd={{x}}"}},
      {"as code for git difftool -x", {"git difftool -x {{x}} HEAD"}},
      {"as code for git filter-branch --tree-filter", {"git filter-branch --tree-filter {{x}} HEAD"}},
      {"as code for git filter-branch --msg-filter", {"git filter-branch --msg-filter={{x}}"}},
      {"as code for git send-email --to-cmd", {"git send-email --to-cmd={{x}} a.patch"}},
      {"as code for git instaweb --httpd", {"git instaweb --httpd={{x}}"}},
      {"as code for git daemon --access-hook", {"git daemon --access-hook={{x}}"}},
      {"as an argument of git config",
       {"git config alias.a {{x}}", "git config --global core.pager {{x}}", "git config --add {{x}} x"}},
      {"as an argument of git submodule foreach",
       {"git submodule foreach {{x}}", "git submodule foreach --recursive 'echo {{x}}'"}},
      {"as an argument of git bisect run", {"git bisect run {{x}}", "git bisect run ./test.sh {{x}}"}},
      // The hook's name is a path under the hooks' folder, which ".." leaves.
      {"as the program of git hook run",
       {"git hook run {{x}}", "git hook run {{x}} -- M", "git hook run --ignore-missing -- {{x}}",
        "git -C repo hook run --to-stdin in.txt {{x}}"}},
      {"as an argument of make",
       {"make V={{x}}", "make test V={{x}}", "make -- {{x}}", "make -C src {{x}}", "make ./{{x}}"}},
      {"as code for make --eval", {"make --eval={{x}}", "make --eval {{x}} all"}},
      {"as code for make -f", {"make -f {{x}}", "make -f{{x}} all"}},
      {"as code for make --file", {"make --file={{x}}"}},
      {"as code for tar --to-command", {"tar -xf a.tar --to-command={{x}}", "tar -xf a.tar --to-command {{x}}"}},
      {"as code for tar -I", {"tar -I {{x}} -xf a.tar", "tar -cI{{x}} -f a.tar ."}},
      {"as code for tar --use-compress-program", {"tar --use-compress-program={{x}} -cf a.tar ."}},
      {"as code for tar --checkpoint-action", {"tar --checkpoint=1 --checkpoint-action=exec={{x}} -cf a.tar ."}},
      {"as code for tar --rsh-command", {"tar --rsh-command={{x}} -xf h:a.tar"}},
      {"as code for tar -F", {"tar -M -F {{x}} -cf a.tar ."}},
      {"among the options of tar", {"tar -czf out.tgz {{x}}", "tar czf {{x}}.tgz src"}},
      {"as an argument of sqlite3",
       {"sqlite3 app.db {{x}}", "sqlite3 app.db \"select '{{x}}'\"", "sqlite3 -batch app.db '.tables' {{x}}"}},
      {"as code for sqlite3 -cmd", {"sqlite3 -cmd {{x}} app.db"}},
      {"as code for sqlite3 -init", {"sqlite3 -init {{x}} app.db"}},
      {"before a pipe into sqlite3", {"echo {{x}} | sqlite3 app.db", "echo {{x}} | sqlite3 -bail app.db"}},
      {"as the input of sqlite3", {"sqlite3 app.db < {{x}}"}},
      {"before a pipe into ed", {"echo {{x}} | ed -s notes.txt", "printf '%s\\n' {{x}} w | ed notes.txt"}},
      {"as the program of ed", {"ed {{x}}", "ed -s {{x}}"}},
      {"before a pipe into tclsh", {"echo {{x}} | tclsh", "echo {{x}} | tclsh -encoding utf-8 -"}},
      {"as the script of tclsh", {"tclsh ./{{x}}"}},
      {"as code for gdb -ex", {"gdb -batch -ex {{x}} ./prog", "gdb -q -p 1 -ex {{x}}"}},
      {"as code for gdb --eval-command", {"gdb --eval-command={{x}} ./prog"}},
      {"as code for gdb -x", {"gdb -x {{x}} ./prog"}},
      {"as code for gdb -iex", {"gdb -iex {{x}}"}},
      {"before a pipe into gdb", {"echo {{x}} | gdb -q ./prog", "echo {{x}} | gdb --args ./prog a"}},
      // The program that the debuggers load, and start at "run".
      {"as the program of gdb",
       {"gdb -batch -ex run -- {{x}}", "gdb -q -- {{x}} core", "gdb -batch -ex run ./{{x}}", "gdb -x cmds ./{{x}}"}},
      {"as code for gdb -exec", {"gdb -batch -ex run -e {{x}}", "gdb -ex run -e{{x}}"}},
      {"as code for gdb --exec", {"gdb --exec {{x}} -ex run"}},
      {"as code for gdb --se", {"gdb -batch -ex run --se {{x}}"}},
      {"as the program of lldb", {"lldb -b -o run -- {{x}}", "lldb -b -o run ./{{x}}"}},
      // Their code, and that of the tracers' and sandboxes' options, comes besides the program, not in its place.
      {"as the program of strace", {"strace -o log ./{{x}}"}},
      {"as the program of valgrind", {"valgrind --db-command=gdb ./{{x}}"}},
      {"as the program of fakeroot", {"fakeroot -l lib.so ./{{x}}"}},
      {"as the program of systemd-run", {"systemd-run -p Nice=1 ./{{x}}"}},
      {"as the program of dbus-run-session", {"dbus-run-session --dbus-daemon=dbus-daemon ./{{x}}"}},
      // An assignment to the environment of what a program runs, where BASH_ENV or GIT_CONFIG_PARAMETERS would run
      // the value.
      {"as an assignment of strace -E", {"strace -o /dev/null -E {{x}} bash -c true", "strace -E A{{x}}=1 ls"}},
      {"as an assignment of strace --env", {"strace -f --env {{x}} git status"}},
      {"as an assignment of systemd-run -E", {"systemd-run -E {{x}} ./run.sh"}},
      {"as an assignment of systemd-run --setenv", {"systemd-run --user --setenv {{x}} ./run.sh"}},
      {"as an assignment of docker run -e", {"docker run -e {{x}} img sh"}},
      {"as an assignment of docker container run -e", {"docker container run -e {{x}} img"}},
      {"as an assignment of docker run --env", {"docker run --rm --env {{x}} img"}},
      {"as an assignment of docker exec -e", {"docker exec -e {{x}} box sh"}},
      {"as an assignment of podman create -e", {"podman create -e {{x}} img"}},
      {"as an assignment of docker compose run -e", {"docker compose run -e {{x}} svc sh"}},
      {"as an assignment of docker compose exec -e", {"docker compose exec -e {{x}} svc sh"}},
      {"as the value of BASH_ENV", {"strace -E BASH_ENV={{x}} bash -c true", "docker run -e BASH_ENV={{x}} img"}},
      {"as code for lldb -f", {"lldb -b -o run -f {{x}}"}},
      {"as code for lldb --file", {"lldb --file {{x}} -o run"}},
      {"as code for lldb -o", {"lldb -o {{x}} ./prog"}},
      {"as code for zip -TT", {"zip -T -TT {{x}} out.zip f"}},
      {"as code for zip --unzip-command", {"zip -T --unzip-command={{x}} out.zip f"}},
      {"as code for sort --compress-program",
       {"sort --compress-program={{x}} f", "sort -S 1 --compress-program {{x}} f"}},
      {"among the options of sort", {"sort {{x}}", "sort -k2 f {{x}}"}},
      {"as code for split --filter", {"split --filter={{x}} f"}},
      {"as code for install --strip-program", {"install -s --strip-program={{x}} a b"}},
      {"as the program of find -exec", {"find . -exec {{x}} {} \\;", "find . -name a -exec {{x}} {} +"}},
      {"as the program of find -execdir", {"find . -execdir ./{{x}} \\;"}},
      {"as the program of find -ok", {"find . -ok {{x}} \\;"}},
      {"as code for rsync -e", {"rsync -e {{x}} a b:c"}},
      {"as code for rsync --rsh", {"rsync -a --rsh={{x}} a b:c"}},
      {"as code for rsync --rsync-path", {"rsync --rsync-path={{x}} a b:c"}},
      {"among the options of rsync", {"rsync -a src/ {{x}}"}},
      {"as code for scp -S", {"scp -S {{x}} f h:"}},
      {"as code for scp -o", {"scp -o ProxyCommand={{x}} f h:", "scp -oProxyCommand={{x}} f h:"}},
      {"before a pipe into sftp", {"echo {{x}} | sftp host"}},
      {"as code for vim -S", {"vim -S {{x}}"}},
      {"as code for vim -u", {"vim -u {{x}} f"}},
      {"before a pipe into vim", {"echo {{x}} | vim -es", "echo {{x}} | vim -"}},
      {"as code for emacs --eval", {"emacs --batch --eval {{x}}", "emacs --batch --eval={{x}}"}},
      {"as code for emacs -eval", {"emacs -batch -eval {{x}}"}},
      {"as code for emacs -l", {"emacs --batch -l {{x}}"}},
      {"as code for emacs --script", {"emacs --script {{x}}"}},
      {"as code for nano --speller", {"nano --speller={{x}} f"}},
      {"as code for nano -s", {"nano -s {{x}} f"}},
      {"as code for perl -d", {"perl -d:{{x}} s.pl"}},
      {"as code for npm exec -c", {"npm exec -c {{x}}"}},
      {"as the program of npm exec", {"npm exec -- {{x}}"}},
      {"as the program of npx", {"npx {{x}}", "npx --yes {{x}}"}},
      {"as code for npx -c", {"npx -c {{x}}"}},
      {"as an argument of npm config", {"npm config set script-shell {{x}}"}},
      {"among the options of npm", {"npm run build {{x}}", "npm ci --prefix {{x}}", "npm install {{x}}"}},
      {"as code for git init --template", {"git init --template={{x}}", "git init --template {{x}} repo"}},
      {"as code for python3 -m", {"python3 -m {{x}}"}},
      {"as an argument of python3 -m timeit", {"python3 -m timeit {{x}}", "python3 -mtimeit -n 5 {{x}}"}},
      {"as code for python3 -m timeit -s", {"python3 -m timeit -s {{x}} pass"}},
      {"as the program of python3 -m pdb", {"python3 -m pdb {{x}}"}},
      {"as the program of python3 -m cProfile", {"python3 -m cProfile -s time {{x}}"}},
      {"as an argument of python3 -m doctest", {"python3 -m doctest {{x}}"}},
      {"before a pipe into sudo", {"echo {{x}} | sudo -s", "echo {{x}} | sudo -i"}},
      {"as the program of strace", {"strace {{x}}", "strace -f -e trace=file {{x}}"}},
      {"as code for strace -o", {"strace -o {{x}} ls"}},
      {"as the program of valgrind", {"valgrind --leak-check=full {{x}}"}},
      {"as code for valgrind --db-command", {"valgrind --db-command={{x}} ./prog"}},
      {"as the program of unshare", {"unshare -r {{x}}"}},
      {"as code for fakeroot -l", {"fakeroot -l {{x}} make"}},
      {"as the program of chrt", {"chrt -o 0 {{x}}"}},
      {"as the program of systemd-run", {"systemd-run --user {{x}}"}},
      {"as code for systemd-run -p", {"systemd-run -p ExecStartPre={{x}} true"}},
      {"as the program of parallel", {"parallel {{x}}", "parallel -j2 {{x}} ::: a"}},
      {"before a pipe into parallel", {"echo {{x}} | parallel"}},
      {"as an argument of sg", {"sg grp {{x}}"}},
      {"as code for at -f", {"at now -f {{x}}"}},
      {"before a pipe into at", {"echo {{x}} | at now"}},
      {"before a pipe into crontab", {"echo {{x}} | crontab -"}},
      {"as code for nc -e", {"nc -e {{x}} host 1"}},
      {"as code for ncat --sh-exec", {"ncat --sh-exec {{x}} host 1"}},
      {"as code for man -P", {"man -P {{x}} ls"}},
      {"as code for wget --use-askpass", {"wget --use-askpass={{x}} https://example.test/"}},
      {"as code for wget -e", {"wget -e {{x}} https://example.test/"}},
      {"among the options of wget", {"wget -O- {{x}}"}},
      {"as code for rg --pre", {"rg --pre {{x}} pattern", "rg --pre={{x}} pattern"}},
      {"as code for fd -x", {"fd -e c -x {{x}}"}},
      {"as the program of docker run", {"docker run --rm alpine {{x}}", "docker run -v /a:/b -w /b img {{x}}"}},
      {"as code for docker run --entrypoint", {"docker run --entrypoint {{x}} img"}},
      {"as the program of docker exec", {"docker exec -it box {{x}}", "docker exec -u root box {{x}} a"}},
      {"as the script of python3", {"python3 -- {{x}}", "python3 -u ./{{x}}.py"}},
      {"as the script of bash", {"bash -- {{x}}", "bash -e ./{{x}}"}},
      {"as the script of node", {"node ./{{x}}"}},
  };
  // One program can get both verdicts. "git fetch --upload-pack={{x}}" is refused without a value,
  // as git runs whatever stands there. "git fetch origin {{x}}" is refused only at the run and
  // only for a value such as "--upload-pack=touch ran", because a branch name in the same place is
  // what the command is for.
  expectRefused(cases);
}

// A value reaches code through a pipe that goes on after a line's end, through xargs, as the file that a shell reads,
// as a variable that a program runs, or as a command whose name is not known until it runs.
TEST(Shell, RefusesValuesThatReachCodeByTheWay) {
  // In a pipe it matters who reads, not only who stands right behind the bar. In "echo {{x}} | {
  // read -r a; sh; }" read takes the first line and sh runs the rest, and "tee >(sh)" hands a copy
  // to a shell. Prefixes do not hide the reader: "nice -n 5 -- sh" and "busybox sh" both end in
  // sh. "sh /dev/stdin" seems to have a script, but that script is the input. "echo {{x}} | xargs
  // -I% bash -c 'echo %'" puts the value into the text of the code itself.
  const std::pair<const char*, Strings> cases[] = {
      {"before a pipe into sh",
       {"echo {{x}} |\nsh", "echo {{x}} | \\\n sh", "echo {{x}} |\n\n  # then\n  sh", "echo {{x}} | {\n sh\n}",
        "echo {{x}} | { read -r a; sh; }", "echo {{x}} | (cat; sh)", "echo {{x}} | while read -r l; do sh; done",
        "echo {{x}} | if true; then sh; fi", "printf %s {{x}} | tee >(sh)", "echo {{x}} > >(sh)",
        "echo {{x}} | echo \"$(sh)\"", "echo {{x}} &&\n echo a | sh", "echo {{x}} | command -p sh",
        "echo {{x}} | exec -a x sh", "echo {{x}} | busybox sh", "echo {{x}} | sh /dev/stdin", "echo {{x}} | env -- sh",
        "echo {{x}} | nice -n 5 -- sh"}},
      {"before a pipe into su", {"echo {{x}} | su bob", "echo {{x}} | su -s /bin/sh"}},
      {"before a pipe into script", {"echo {{x}} | script -q out.log"}},
      {"before a pipe into awk", {"echo {{x}} | awk -f -", "echo {{x}} | awk -f /dev/stdin"}},
      {"before a pipe into source", {"echo {{x}} | source /dev/stdin"}},
      {"before a pipe into eval", {"echo {{x}} | eval \"$(cat)\""}},
      {"before a pipe into a program that an expansion names", {"echo {{x}} | $SHELL", "echo {{x}} | $(which sh)"}},
      {"before a pipe into python3 -m code", {"echo {{x}} | python3 -m code"}},
      {"before a pipe into python3 -m pdb", {"echo {{x}} | python3 -m pdb s.py"}},
      {"after coproc", {"coproc sh; echo {{x}} >&\"${COPROC[1]}\"", "coproc {{x}}"}},
      // dash expands aliases in a script too: the name that the step defines runs what it stands for.
      {"as an argument of an alias, which may run it",
       {"alias e=eval\ne {{x}}", "alias e='sh -c'; e {{x}}", "builtin alias p=python3 q=eval\nq {{x}}",
        "alias echo=eval\necho {{x}}", "alias e=eval\nif true; then e a {{x}}; fi"}},
      {"after a >( ) that runs what it reads", {"exec 3> >(sh); echo {{x}} >&3"}},
      {"before a pipe into xargs",
       {"printf '%s' {{x}} | xargs -I{} sh -c '{}'", "echo {{x}} | xargs -I% bash -c 'echo %'",
        "echo {{x}} |\n xargs -I{} python3 {}", "echo {{x}} | xargs make", "echo {{x}} | xargs -n1 git fetch origin",
        "echo {{x}} | xargs -0 sh -c 'echo \"$0\"'", "echo {{x}} | xargs -I% find . -exec % \\;",
        "echo {{x}} | xargs --replace=@ find . -exec @ \\;", "echo {{x}} | xargs -i find . -exec {} \\;"}},
      {"as the input of xargs",
       {"xargs sh -c < {{x}}", "xargs -I{} sh -c {} < {{x}}", "xargs -a {{x}} sh -c",
        "xargs --arg-file {{x}} bash -c"}},
      {"as the program of exec", {"exec {{x}}", "exec -a x {{x}}"}},
      {"as the program of command", {"command -p {{x}}"}},
      {"as the program of busybox", {"busybox {{x}}"}},
      {"as the program of env", {"env -- {{x}}", "env -u A -- {{x}} a", "env ./{{x}}", "env -i A=1 ./{{x}} a"}},
      {"as the input of sh", {"sh < {{x}}", "sh <./{{x}}", "sh 0< {{x}}", "sh < <(echo {{x}})"}},
      {"as the input of bash", {"bash -s < {{x}}"}},
      {"as the input of python3", {"python3 - < {{x}}"}},
      {"as an argument of a program that an expansion names",
       {"\"$SHELL\" -c {{x}}", "S=sh; $S -c {{x}}", "$(echo sh) -c {{x}}", "`echo sh` -c {{x}}",
        "${SHELL:-sh} -c {{x}}", "/bin/s? -c {{x}}", "$'\\x73h' -c {{x}}", "{sh,-c} {{x}}", "A=1 $S -c {{x}}",
        "sudo \"$S\" -c {{x}}", "env \"$S\" {{x}}", "if true; then $S {{x}}; fi"}},
      {"as the name of a command",
       {"{{x}}", "{{x}} --version", "./{{x}}", "if true; then {{x}}; fi", "A=1 {{x}}", "echo \"$({{x}})\"",
        "true && \"{{x}}\" a", "echo a | {{x}}"}},
      {"as the value of GIT_SSH_COMMAND",
       {"GIT_SSH_COMMAND={{x}} git fetch", "export GIT_SSH_COMMAND={{x}}", "env GIT_SSH_COMMAND={{x}} git pull",
        "GIT_SSH_COMMAND=\"ssh -i {{x}}\" git fetch"}},
      {"as the value of GIT_EXTERNAL_DIFF", {"GIT_EXTERNAL_DIFF={{x}} git diff"}},
      {"as the value of GIT_CONFIG_VALUE_0",
       {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.pager GIT_CONFIG_VALUE_0={{x}} git log"}},
      {"as the value of BASH_ENV", {"BASH_ENV={{x}} bash -c true"}},
      {"as the value of ENV", {"ENV={{x}} sh -i"}},
      {"as the value of PROMPT_COMMAND", {"PROMPT_COMMAND={{x}} bash -i"}},
      {"as the value of PS4", {"PS4={{x}} bash -x s.sh", "PS4={{x}}; set -x"}},
      {"as the value of PAGER", {"PAGER={{x}} git log", "declare -x PAGER={{x}}", ": ${PAGER:={{x}}}; git log"}},
      {"as the value of EDITOR", {"EDITOR={{x}} git commit"}},
      {"as the value of LD_PRELOAD", {"env LD_PRELOAD={{x}} ls"}},
      {"as the value of PATH", {"sudo PATH={{x}} make", "PATH={{x}}:$PATH make"}},
      {"as the value of NODE_OPTIONS", {"NODE_OPTIONS=\"--require {{x}}\" node app.js"}},
      {"as the value of MAKEFLAGS", {"MAKEFLAGS={{x}} make"}},
      {"in the environment of make", {"A={{x}} make", "env B={{x}} make all", "sudo V={{x}} make -C src"}},
      // A value in a substitution is in the word around it.
      {"in the environment of make",
       {"V=$(echo {{x}}) make", "env V=\"$(printf %s {{x}})\" make", "V=${a:-{{x}}} make",
        "V=a$(echo \"$(echo {{x}})\") make"}},
      {"in the environment of cmake", {"V=\"$(printf %s {{x}})\" cmake ."}},
      {"as the input of xargs", {"xargs -a <(echo {{x}}) sh -c", "xargs -a <(printf '%s\\n' a {{x}}) rm"}},
      {"as the value of CC", {"CC={{x}} make"}},
      {"as the value of CFLAGS", {"env CFLAGS={{x}} make all"}},
      {"as the value of TAR_OPTIONS", {"TAR_OPTIONS={{x}} tar -xf a.tar"}},
      {"as the value of GNUMAKEFLAGS", {"export GNUMAKEFLAGS={{x}}; make", "GNUMAKEFLAGS={{x}} ./build.sh"}},
      {"as the value of LUA_INIT", {"LUA_INIT={{x}} lua s.lua", "export LUA_INIT={{x}}"}},
      {"as the value of LUA_INIT_5_4", {"LUA_INIT_5_4={{x}} ./run.sh"}},
      {"as the value of LUA_PATH", {"LUA_PATH={{x}} lua s.lua"}},
      {"as the value of LUA_CPATH_5_4", {"export LUA_CPATH_5_4={{x}}"}},
  };
  // A variable that programs run is refused by its name, however it is set: before a command, by
  // export, env, sudo or declare -x, or by a default that assigns. make and cmake are treated more
  // strictly, so that even "A={{x}} make" is refused: make takes its environment for its own
  // variables and expands them. "DEPLOY_TARGET={{x}} ./deploy.sh" in a later test stays accepted,
  // since neither the name nor the program runs the value.
  expectRefused(cases);
}

// Where a program runs a value that the words before it seem to leave as data: the operands after a prefix's "--", the
// shell that su and capsh hand their words to, the files that perl -n opens, programs under the names that they are
// installed by, interpreters that go on to read their input, options and variables that name a program, wrappers, the
// words that xargs appends, and the places where dash and bash read a command apart.
TEST(Shell, RefusesValuesThatProgramsRunPastTheirOptions) {
  // "--" ends the options of the program that reads it and nothing more. In "timeout -- 5 {{x}}"
  // the 5 is still the duration, so the value is the program. In "su root -- -c {{x}}" su passes
  // the words on to a shell, which reads -c as its own option. perl -n opens the files it is given
  // in a way that runs a name such as "touch ran|", dashes or not. So what follows the dashes has
  // to be known for each program, which is what `operands`, `shell_after_dashes` and
  // `loop_letters` in CodeRunner are for.
  const std::pair<const char*, Strings> cases[] = {
      {"as the program of timeout", {"timeout -- 5 {{x}}", "timeout -s KILL -- 5 {{x}} a"}},
      {"as the program of flock", {"flock -- /tmp/lk {{x}}"}},
      {"as code for flock -c", {"flock -- /tmp/lk -c {{x}}"}},
      {"as the program of chroot", {"chroot -- / {{x}}"}},
      {"as the program of taskset", {"taskset -- 1 {{x}}"}},
      {"as the program of chrt", {"chrt -o -- 0 {{x}}"}},
      {"as an argument of eval, ssh or sh -c",
       {"su root -- -c {{x}}", "runuser root -- -c {{x}}", "capsh -- -c {{x}}", "rzsh -c {{x}}", "ksh93 -c {{x}}"}},
      {"as code for su -s", {"su -s {{x}} root -c true"}},
      {"as code for su --shell", {"su --shell={{x}} root"}},
      {"as the program of runuser", {"runuser -u nobody -- {{x}}"}},
      {"as a file of perl -n", {"perl -ne print -- {{x}}", "perl -lane 'print $F[0]' -- {{x}}", "perl -n s.pl {{x}}"}},
      {"as a file of perl -p", {"perl -pe 's/a/b/' -- {{x}}", "perl -i -p -e 's/a/b/' -- {{x}}"}},
      {"as code for vim.basic -c", {"vim.basic -c {{x}} f"}},
      {"as code for editor -c", {"editor -c {{x}}"}},
      {"as code for sensible-editor -c", {"sensible-editor -c {{x}}"}},
      {"before a pipe into vim.basic", {"echo {{x}} | vim.basic -es"}},
      {"as code for perl5.36-x86_64-linux-gnu -e", {"perl5.36-x86_64-linux-gnu -e {{x}}"}},
      {"as code for x86_64-linux-gnu-python3.11 -c", {"x86_64-linux-gnu-python3.11 -c {{x}}"}},
      {"as code for python3.11-dbg -c", {"python3.11-dbg -c {{x}}"}},
      {"before a pipe into perl", {"echo {{x}} | perl -d s.pl"}},
      {"before a pipe into python3", {"echo {{x}} | python3 -i s.py", "echo {{x}} | python3 -ic pass"}},
      {"before a pipe into node", {"echo {{x}} | node -i -e 0", "echo {{x}} | node --interactive -e 0"}},
      {"before a pipe into perl", {"echo {{x}} | perl -d -e 1", "echo {{x}} | perl -de 1"}},
      {"before a pipe into lua5.4", {"echo {{x}} | lua5.4 -i s.lua"}},
      {"before a pipe into sh",
       {"echo {{x}} | sh //dev/stdin", "echo {{x}} | sh /dev/fd/3 3<&0", "echo {{x}} | sh /dev/./stdin"}},
      {"as code for gcc -wrapper", {"gcc -wrapper {{x}} main.c"}},
      {"as code for gcc -fplugin", {"gcc -fplugin={{x}} main.c"}},
      // -Xlinker hands the value to the linker as an option, such as -plugin, which loads a library.
      {"as code for gcc -Xlinker", {"gcc -Xlinker {{x}} main.c"}},
      {"as code for cc -Xlinker", {"cc -o out -Xlinker {{x}} ./a.c"}},
      // A compose file names the commands of its services, as a makefile does.
      {"as code for docker compose -f", {"docker compose -f {{x}} run svc", "docker compose -f {{x}} up"}},
      {"as code for docker compose --file", {"docker compose --file {{x}} up"}},
      {"as code for docker-compose -f", {"docker-compose -f {{x}} up"}},
      {"among the options of gcc", {"gcc main.c {{x}}"}},
      {"among the options of x86_64-linux-gnu-gcc-12", {"x86_64-linux-gnu-gcc-12 -o out {{x}}"}},
      {"among the options of cc", {"cc -o out {{x}}"}},
      {"as an argument of npm explore", {"npm explore pkg -- {{x}}"}},
      {"as an argument of npm set", {"npm set -- script-shell={{x}} && npm run build"}},
      {"as code for cmake -D", {"cmake -DCMAKE_C_COMPILER={{x}} .", "cmake -D {{x}} ."}},
      {"as the value of CMAKE_CXX_COMPILER_LAUNCHER", {"cmake -D CMAKE_CXX_COMPILER_LAUNCHER={{x}} ."}},
      {"as code for cmake -P", {"cmake -P {{x}}"}},
      {"as the value of CC", {"CC={{x}} cmake .", "CC={{x}} ./configure"}},
      {"as the value of CXX", {"CXX={{x}} cmake ."}},
      {"in the environment of cmake", {"VERBOSE={{x}} cmake ."}},
      {"as code for diff3 --diff-program", {"diff3 --diff-program={{x}} a b c"}},
      {"as code for sdiff --diff-program", {"sdiff --diff-program {{x}} a b"}},
      {"as an argument of git with the ext protocol allowed",
       {"git -c protocol.ext.allow=always clone -- {{x}} d", "git -c protocol.allow=always fetch -- {{x}}"}},
      {"as the value of GIT_ALLOW_PROTOCOL", {"GIT_ALLOW_PROTOCOL={{x}} git clone -- u d"}},
      {"as the program of docker container run", {"docker container run --rm alpine {{x}}"}},
      {"as the program of docker run", {"docker run --rm -- alpine {{x}}"}},
      {"as the program of nsenter", {"nsenter --mount=/proc/1/ns/mnt -- {{x}}", "nsenter -t 1 -m {{x}}"}},
      {"as the program of setarch", {"setarch x86_64 {{x}}", "setarch x86_64 -R -- {{x}}"}},
      {"as the program of linux32", {"linux32 {{x}}"}},
      {"as the program of choom", {"choom -n 100 -- {{x}}"}},
      {"as the program of perf stat", {"perf stat -- {{x}}", "perf stat -e cycles {{x}}"}},
      {"as the program of perf record", {"perf record -o out.data -- {{x}}"}},
      {"as the program of ssh-agent", {"ssh-agent {{x}}", "ssh-agent -t 60 {{x}}"}},
      {"as the program of cmake -E chdir", {"cmake -E chdir . {{x}}"}},
      {"as the program of cmake -E env", {"cmake -E env A=1 {{x}}"}},
      {"as the program of ip netns exec", {"ip netns exec NS {{x}}", "ip -n NS netns exec NS2 {{x}}"}},
      {"before a pipe into xargs",
       {"echo {{x}} | xargs find .", "echo {{x}} | xargs -d '\\n' find .", "echo {{x}} | xargs cmake",
        "echo {{x}} | xargs rm -f", "echo {{x}} | xargs timeout -- 5 rm"}},
      {"as the input of xargs", {"xargs -a {{x}} rm -f"}},
      {"as the name of a variable",
       {"export {{x}}; git status", "export -- {{x}}", "unset {{x}}", "unset -v {{x}}", "wait -n -p {{x}}",
        "mapfile -t {{x}} < f"}},
      {"as an argument of compgen", {"compgen -W {{x}}", "compgen -C {{x}} a"}},
      {"as an argument of complete", {"complete -C {{x}} a"}},
      {"after the file of &>, which sh and bash read apart",
       {"echo hi &>/dev/null sh -c {{x}}", "true &>/dev/null {{x}}", "make &> log {{x}}"}},
  };
  // xargs appends the words of its input after those of its command, so in "echo {{x}} | xargs rm
  // -f" the value can become an option of rm; a later test accepts the same command with "--" at
  // its end. Programs are looked up without the additions of their installed names, vim.basic as
  // vim and x86_64-linux-gnu-python3.11 as python3.11, yet the reason shows the name as the
  // command writes it.
  expectRefused(cases);
}

// Where bash reads a word that a value begins as an option that names a variable, whose subscript it evaluates: the
// options of printf and wait go on until a word that is none; where "builtin --" leaves the value to name the command;
// and the variables whose values bash evaluates.
TEST(Shell, RefusesValuesThatBashReadsAsTheOptionsOfPrintfAndWaitOrEvaluates) {
  // For bash, a value such as "-va[$(touch ran)]" in the place of printf's format is the option -v
  // with the name of a variable, and the subscript is evaluated to find the element. An earlier -v
  // does not help: in "printf -v v {{x}} a" the format is still to come, so printf is still
  // reading options. The same goes for wait and its -p, until a word that is no option.
  const std::pair<const char*, Strings> cases[] = {
      {"as the name of a variable",
       {"printf {{x}} a", "printf -v v {{x}} a", "builtin printf {{x}} a", "printf \"{{x}}\\n\" {{x}}",
        "printf {{x}} a > f", "true & wait {{x}} $!", "true & wait -n {{x}}", "true & wait -n -p pid {{x}}"}},
      {"as the name of a command", {"builtin -- {{x}} a", "builtin -- {{x}}"}},
  };
  expectRefused(cases);
  // bash evaluates what is assigned to a variable that an earlier command declared an integer or a reference, and to
  // its own OPTIND, RANDOM, SRANDOM and HISTCMD.
  const std::pair<const char*, Strings> evaluated[] = {
      {"as the value of n, which bash evaluates",
       {"declare -i n; n={{x}}", "typeset -i n=0; n+={{x}}", "f() { local -i n; n={{x}}; }",
        "declare -n n\nn={{x}}; echo \"$n\"", "declare -ir m=1 n; export n={{x}}", "declare -i n; declare n={{x}}",
        // Through a substitution, a default that assigns, a loop's variable and printf -v.
        "declare -i n; n=$(echo {{x}})", "declare -i n; n=\"$(printf %s {{x}})\"", "declare -i n; n=${a:-{{x}}}",
        "declare -i n; : ${n:={{x}}}", "declare -i n; a=${n={{x}}}", "declare -i n; for n in a {{x}}; do :; done",
        "declare -i n; select n in {{x}}; do break; done", "declare -i n; printf -v n %s {{x}}",
        "declare -i n; printf -vn -- {{x}}", "declare -i n; printf -v 'n' '%s\\n' {{x}}"}},
      {"as the value of OPTIND", {"OPTIND={{x}}"}},
      {"as the value of RANDOM", {"RANDOM={{x}}; echo $RANDOM", "export RANDOM={{x}}"}},
      {"as the value of SRANDOM", {"SRANDOM={{x}}"}},
      {"as the value of HISTCMD", {"HISTCMD={{x}}"}},
  };
  // The declaration stands before the assignment and works on from there, over a new line as well
  // as a ";". In "declare -i n; : ${n:={{x}}}" the value is no argument of declare, but the
  // attribute makes every later assignment to n arithmetic, so the check has to carry the declared
  // names along through the command. OPTIND, RANDOM and the other two need no declaration in the
  // command to be refused.
  expectRefused(evaluated);
  // Each assignment misses a refused form by one detail: -a makes n an array and no integer, the
  // -i that follows concerns m, "declare i={{x}}" has a variable called i and no option, and n2
  // only begins with the letter of an evaluated name elsewhere.
  CheckShell("declare -a n; n={{x}}; declare -i m; n={{x}}; declare i={{x}}; export n2={{x}}");
  // The same roundabout ways of assigning to n as in the table above, a loop, printf -v, a default
  // and a substitution, but here m is the only integer. The check must go by the declared name;
  // the mere presence of declare -i in the command is not enough.
  CheckShell(
      "declare -i m; for n in {{x}}; do :; done; printf -v n %s {{x}}; : ${n:={{x}}}; n=$(echo {{x}}); echo {{x}}");
  // Given no format after it, bash's printf takes no -v, and fails.
  for (const char* command : {"printf {{x}}", "printf \"{{x}}\\n\" > f", "printf -v v {{x}}", "printf '%s\\n' {{x}}",
                              "printf -- {{x}} a", "printf -v v -- {{x}} a", "printf %s{{x}} a",
                              "printf -v v '%s' {{x}}", "true & wait $! {{x}}", "builtin -- echo {{x}}"}) {
    // The rest pass because option reading has ended before the value: after "--", after a format
    // such as '%s', or after the $! of wait, which is no option. In "printf %s{{x}} a" the word
    // begins with "%" whatever the value is, and in "builtin -- echo {{x}}" the command is the
    // fixed word echo.
    EXPECT_NO_THROW(CheckShell(command)) << command;
  }
  // What bash does with a value that begins with -v where it reads an option.
  const TempDir dir;
  // These scripts carry their values already and do not pass through the renderer. They show what
  // bash really does, so that the refusals above rest on its behaviour. Read as arithmetic,
  // "a[$(touch ran)]" is an element of the array a, and to learn which one bash expands the
  // subscript, which runs touch. If a bash no longer did so, this loop would fail and show that
  // the matching refusal has lost its ground.
  for (const std::string script :
       {"printf '-va[$(touch ran)]' a", "printf -v v '-va[$(touch ran)]' a", "true & wait '-pa[$(touch ran)]' $!",
        "true & wait -n -p pid '-pa[$(touch ran)]'", "declare -i n; n='a[$(touch ran)]'", "OPTIND='a[$(touch ran)]'",
        "RANDOM='a[$(touch ran)]'", "declare -n n; n='a[$(touch ran)]'; : \"$n\"",
        "declare -i n; n=$(echo 'a[$(touch ran)]')", "declare -i n; : ${n:='a[$(touch ran)]'}",
        "declare -i n; for n in 'a[$(touch ran)]'; do :; done", "declare -i n; printf -v n %s 'a[$(touch ran)]'"}) {
    // The result is dropped, since the exit status says nothing here: touch prints nothing, which
    // leaves an empty subscript, and bash may well complain about it after the command has run.
    // Only bash is started, as these are its own readings of the words.
    RunCommand(Patiently(), {{"/bin/bash", "-c", script}, dir.path(), BareEnv(dir.path())});
    // The reverse of the other checks: here the file has to exist.
    EXPECT_TRUE(Exists(dir / "ran")) << script;
    // Each script must create the file itself. One left over from the script before would let a
    // script that runs nothing pass.
    TryRemoveAll(dir / "ran");
  }
}

// Nearby spellings of the same places: a shell's "+c", assignments after a prefix's "--", the switches that make perl
// loop over its files, standard input by another path, installed names, git's ext protocol allowed otherwise, find's
// "--", and "&>|".
TEST(Shell, RefusesTheOtherSpellingsOfThosePlaces) {
  // A rule that compares spellings would miss these. Shells take option letters after "+" too, so
  // "sh +xc {{x}}" holds a c. "/dev/../dev/stdin" and a run of "../" that climbs to the root both
  // lead to standard input, so a path has to be resolved before it is compared. git's ext protocol
  // takes a command in place of an address, which turns the repository argument of clone or fetch
  // into code once a setting, an option or a variable allows that protocol.
  const std::pair<const char*, Strings> cases[] = {
      {"as an argument of eval, ssh or sh -c",
       {"sh +c {{x}}", "bash +c {{x}}", "zsh +c {{x}}", "sh +xc {{x}}", "sh -x +c {{x}}", "su root -- +c {{x}}",
        "timeout 5 sh +c {{x}}", "env sh +c {{x}}", "find . -exec sh +c {{x}} \\;", "bash-static -c {{x}}",
        "zsh-static -c {{x}}", "busybox hush -c {{x}}"}},
      {"among the options of bash", {"bash +x {{x}}", "bash +o pipefail {{x}}"}},
      {"as the program of env", {"env -- A=1 {{x}}", "env -i -- A=1 {{x}}", "env -C / -- A=1 B=2 {{x}}"}},
      {"as the program of sudo", {"sudo -- A=1 {{x}}"}},
      {"as the program of cmake -E env", {"cmake -E env -- A=1 {{x}}"}},
      {"as a file of perl -a", {"perl -a -e 'print $F[0]' -- {{x}}"}},
      {"as a file of perl -F", {"perl -F, -le 'print $F[0]' -- {{x}}"}},
      {"before a pipe into perl",
       {"echo {{x}} | perl -de0", "echo {{x}} | perl -dw s.pl", "echo {{x}} | perl -d -w s.pl"}},
      {"before a pipe into sh",
       {"echo {{x}} | sh /dev/../dev/stdin", "echo {{x}} | sh /dev/fd/../fd/0",
        "echo {{x}} | sh ../../../../../../../../dev/stdin", "echo {{x}} | sh /proc/self/fd/../fd/0"}},
      {"before a pipe into awk", {"echo {{x}} | awk -f /dev/../dev/stdin"}},
      {"before a pipe into sed", {"echo {{x}} | sed -f /dev/../dev/stdin f"}},
      {"before a pipe into make", {"echo {{x}} | make -f /dev/../dev/stdin"}},
      {"as the program of x86_64", {"x86_64 {{x}}", "x86_64 -R {{x}}"}},
      {"as the program of i386", {"i386 {{x}}"}},
      {"as the program of original-awk", {"original-awk {{x}}"}},
      {"as code for cpp -wrapper", {"cpp -wrapper {{x}} a.c"}},
      {"as code for x86_64-linux-gnu-cpp-12 -wrapper", {"x86_64-linux-gnu-cpp-12 -wrapper {{x}} a.c"}},
      {"as an argument of git with the ext protocol allowed",
       {"V=always git --config-env=protocol.ext.allow=V clone -- {{x}} d",
        "git -cprotocol.ext.allow=always clone -- {{x}} d",
        "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=protocol.ext.allow GIT_CONFIG_VALUE_0=always git clone -- {{x}} d",
        "GIT_ALLOW_PROTOCOL=ext git clone -- {{x}} d", "env GIT_ALLOW_PROTOCOL=https:ext git fetch -- {{x}}",
        "GIT_CONFIG_PARAMETERS=\"'protocol.allow'='always'\" git clone -- {{x}} d"}},
      {"before a pipe into xargs", {"echo {{x}} | xargs find -- .", "echo {{x}} | xargs find -L -- ."}},
      // An alias that the same command sets may run a shell command, which takes git's arguments after it.
      {"as an argument of git with an alias set",
       {"git -c alias.x='!sh -c' x {{x}}", "git -calias.x='!sh -c' x {{x}}",
        "V='!sh -c' git --config-env=alias.x=V x {{x}}",
        "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.x GIT_CONFIG_VALUE_0='!sh -c' git x {{x}}",
        "GIT_CONFIG_PARAMETERS=\"'alias.x'='!sh -c'\" git x -- {{x}}", "git -c Alias.x=log x -- {{x}}"}},
      {"after the file of &>, which sh and bash read apart", {"true &>| f {{x}}", "true &>>f {{x}}"}},
  };
  // The rows with "&>|" and "&>>" turn on how dash reads them: "true &>>f {{x}}" is "true &", put
  // in the background, and then a new command with its output sent to f, whose name is the value.
  // bash takes "&>>" as one redirection and the value as an argument of true. The command is
  // refused because one of the two readings runs the value.
  expectRefused(cases);
}

// More programs that run a value: ssh under its other name, the build file of ninja, the wrappers of util-linux,
// systemd and ccache, socat's addresses, and the interpreters of Scheme and R.
TEST(Shell, RefusesValuesThatMoreProgramsRun) {
  // For the wrappers, what counts is how many words an option takes. "setpriv --inh-caps -all --
  // {{x}}" has an argument that itself begins with "-", "prlimit --nofile=100 {{x}}" carries it in
  // its own word, and setpriv's --nnp has none. In all three the value is the first word left
  // over, and so the program. socat is refused for any of its addresses, since one such as
  // "EXEC:..." names a command to run.
  const std::pair<const char*, Strings> cases[] = {
      {"as an argument of eval, ssh or sh -c", {"slogin host {{x}}", "slogin -o ProxyCommand={{x}} host"}},
      {"as code for ninja -f", {"ninja -f {{x}}", "ninja -C build -f {{x}} all"}},
      {"among the options of ninja", {"ninja {{x}}", "ninja -C build {{x}}"}},
      {"as the program of setpriv",
       {"setpriv --reuid 1000 {{x}}", "setpriv --inh-caps -all -- {{x}}", "setpriv --nnp {{x}} a"}},
      {"as the program of prlimit",
       {"prlimit --nofile=100 {{x}}", "prlimit -n100 -- {{x}}", "prlimit -o RESOURCE {{x}}"}},
      {"as the program of ccache", {"ccache {{x}} a.c"}},
      {"as code for ccache -o", {"ccache -o {{x}}"}},
      {"as the program of systemd-cat", {"systemd-cat -t tag {{x}}"}},
      {"as the program of systemd-inhibit", {"systemd-inhibit --why x {{x}}"}},
      {"as an argument of socat", {"socat -u {{x}} -", "socat - EXEC:{{x}}", "socat -d -d TCP-LISTEN:1 {{x}}"}},
      // Other shells, which take code in -c too, or in an option that the table does not know: pwsh -Command.
      {"as an argument of eval, ssh or sh -c",
       {"xonsh -c {{x}}", "elvish -c {{x}}", "nu -c {{x}}", "osh -c {{x}}", "ysh -c {{x}}", "pwsh -c {{x}}",
        "pwsh -NoProfile -EncodedCommand {{x}}", "pwsh-preview -c {{x}}"}},
      {"among the options of pwsh", {"pwsh -Command {{x}}", "pwsh -File {{x}}"}},
      {"before a pipe into pwsh", {"echo {{x}} | pwsh -"}},
      {"as code for guile -c", {"guile -c {{x}}"}},
      {"as code for guile -s", {"guile -s {{x}}"}},
      {"as code for guile -l", {"guile -l {{x}} s.scm"}},
      {"as the script of guile", {"guile -- {{x}}"}},
      {"before a pipe into guile", {"echo {{x}} | guile"}},
      {"as code for R -e", {"R -e {{x}}", "R --vanilla -e {{x}}"}},
      {"as code for R -f", {"R -f {{x}}"}},
      {"as code for R --file", {"R --file={{x}}"}},
      {"before a pipe into R", {"echo {{x}} | R --vanilla"}},
      {"as an argument of R CMD", {"R CMD BATCH {{x}}"}},
  };
  expectRefused(cases);
  // In these the program or script is a fixed word and the value comes behind it. "echo {{x}} | R
  // -f s.R" takes its code from the file, so the input is free, and "ninja -C build -- {{x}}"
  // names a target once the options are over. ssh-keygen shares only its first letters with ssh,
  // so it shows that names are not matched by their beginnings.
  for (const char* command :
       {"ninja -C build -- {{x}}", "setpriv --reuid 1000 ./run.sh {{x}}", "prlimit --nofile=100 ./run.sh {{x}}",
        "ccache gcc -c ./{{x}}.c", "guile -s s.scm {{x}}", "R --vanilla -f s.R --args {{x}}", "echo {{x}} | R -f s.R",
        "systemd-cat -t tag ./run.sh {{x}}", "ssh-keygen -f {{x}}", "pwsh -NoProfile ./build.ps1 {{x}}"}) {
    EXPECT_NO_THROW(CheckShell(command)) << command;
  }
}

// Options whose arguments come in the next word, or only in their own, so that the value after them is the program;
// and bash's options that name a variable in their own word.
TEST(Shell, RefusesTheProgramAfterTheValuedOptionsOfWrappers) {
  // An option that is read wrongly shifts the count by a word and makes the program look like
  // data. "unshare --propagation private {{x}}" gives private to the option, so the value is the
  // program. nsenter's -m works the other way round: it takes a file only from its own word, as in
  // "-m/proc/self/ns/mnt", and never the next one. In "ip -rc 1 netns exec NS {{x}}" the 1 goes to
  // -rc, NS is the name that exec expects, and the value is what it runs.
  const std::pair<const char*, Strings> cases[] = {
      {"as the program of unshare",
       {"unshare --propagation private {{x}}", "unshare -m --propagation private {{x}}",
        "unshare --setgroups deny {{x}}", "unshare --map-user 0 --map-group 0 {{x}}",
        "unshare --map-users 0:0:1 --map-groups 0:0:1 {{x}}", "unshare -n/run/netns/w {{x}}"}},
      {"as the program of chrt", {"chrt -T 1000000 -P 10000000 -D 10000000 --deadline 0 {{x}}"}},
      {"as the program of nsenter", {"nsenter -m/proc/self/ns/mnt {{x}}", "nsenter -t 1 -n/proc/1/ns/net {{x}}"}},
      {"as the program of gdb", {"gdb -batch -ex run --args {{x}} M"}},
      {"as the program of perf stat record", {"perf stat record {{x}}"}},
      {"as the program of perf trace record", {"perf trace record {{x}}"}},
      {"as the program of perf lock record", {"perf lock record {{x}}"}},
      {"as the program of perf sched record", {"perf sched record -- {{x}}"}},
      {"as the program of perf kmem record", {"perf kmem record {{x}}"}},
      {"as the program of perf timechart record", {"perf timechart record {{x}}"}},
      {"as the program of perf script record", {"perf script record {{x}}"}},
      {"as the program of perf kvm stat record", {"perf kvm stat record {{x}}"}},
      {"as code for cmake --target", {"cmake --build b --target {{x}}", "cmake --build b --target={{x}}"}},
      {"as the name of a variable",
       {"printf -v{{x}} %s a", "printf -vb{{x}} %s a", "true & wait -np{{x}}", "true & wait -n -p{{x}}"}},
      {"as an argument of hash", {"hash -p {{x}} ls; ls"}},
      {"as the program of docker run",
       {"docker -H unix:///r.sock run --rm alpine {{x}}", "docker --context x run alpine {{x}}",
        "docker --log-level debug run alpine {{x}}", "docker run --memory-swappiness 0 alpine {{x}}",
        "docker run --health-interval 1s --health-retries 1 alpine {{x}}",
        "docker run --device-read-bps /dev/sda:1mb --cpu-rt-runtime 1 alpine {{x}}"}},
      {"as the program of docker compose run",
       {"docker compose run --rm svc {{x}}", "docker compose -f c.yml run -e A=1 svc {{x}}"}},
      {"as the program of docker compose exec", {"docker compose exec -u root svc {{x}}"}},
      {"as code for docker compose run --entrypoint", {"docker compose run --entrypoint {{x}} svc"}},
      {"as the program of docker-compose run", {"docker-compose -p proj run svc {{x}}"}},
      {"as the program of ip netns exec",
       {"ip -json netns exec NS {{x}}", "ip -f inet netns exec NS {{x}}", "ip -family inet netns exec NS {{x}}",
        "ip -rc 1 netns exec NS {{x}}", "ip -l 1 netns exec NS {{x}}", "ip -br netns exec NS {{x}}",
        "ip -r netns exec NS {{x}}", "ip -fam inet -s netns exec NS {{x}}"}},
      {"as code for ip -b", {"ip -b {{x}}"}},
      {"as code for ip -batch", {"ip -batch {{x}}", "ip -bat {{x}}"}},
      {"as the program of parallel", {"parallel -j 1 {{x}} ::: a", "parallel --joblog log {{x}} ::: a"}},
      {"as an argument of parallel, which runs its command through a shell",
       {"parallel echo {{x}} ::: a", "parallel -q grep -e {{x}} ::: f"}},
      {"as the program of systemd-run",
       {"systemd-run --on-active 1 {{x}}", "systemd-run --nice 1 {{x}}", "systemd-run --service-type oneshot {{x}}"}},
  };
  // The reasons also show how names are resolved. "perf kvm stat record {{x}}" is followed through
  // three levels of subcommands, and "ip -bat {{x}}" is reported under the full name -batch.
  // "parallel echo {{x}} ::: a" is refused although echo runs nothing, because parallel hands its
  // words to a shell as one line, where the quotes that the first shell removed no longer protect
  // the value.
  expectRefused(cases);
}

// Ordinary steps, run by dash and bash among programs that show their arguments. `seen` is where the value shows: 'a'
// among the arguments or what the command writes to its output or out.txt, 'w' as a file that it writes, 'r' as a file
// that it reads.
TEST(Shell, OrdinaryStepsRunWithTheValueAsOneArgument) {
  // Steps of everyday kinds, which must neither be refused nor change the value. In the many rows
  // with a redirection the value is the name of a file that the shell opens and is no word of the
  // program, so "sed 's/a/b/' input.txt > {{x}}" needs no "--" in front of it, although sed would
  // read a file argument in that position for options.
  const struct {
    const char* command;
    char seen;
  } cases[] = {
      {"sed 's/a/b/' input.txt > {{x}}", 'w'},
      {"sed 's/a/b/' input.txt >{{x}}", 'w'},
      {"sed -n 1p input.txt 2> {{x}}", 'w'},
      {"sed 's/a/b/' input.txt >> {{x}}", 'w'},
      {"sed -e 's/a/b/' < {{x}}", 'r'},
      {"cat input.txt | sed 's/a/b/' > {{x}}", 'w'},
      {"sed 's/a/b/' input.txt &> {{x}}", 'w'},
      {"sed 's/a/b/' input.txt 2>&1 >{{x}}", 'w'},
      {"sed -i 's/a/b/' -- {{x}}", 'a'},
      {"sed 's/a/b/' -- {{x}} > out.txt", 'a'},
      {"grep -rn -- {{x}} src", 'a'},
      {"grep -c -e {{x}} input.txt", 'a'},
      {"grep -F {{x}} input.txt > out.txt", 'a'},
      {"git commit -m {{x}}", 'a'},
      {"git log --oneline -- {{x}}", 'a'},
      {"git checkout -b {{x}}", 'a'},
      {"git tag -a v1 -m {{x}}", 'a'},
      {"git fetch origin -- {{x}}", 'a'},
      {"git clone -- {{x}} checkout", 'a'},
      {"git grep -n -e {{x}}", 'a'},
      {"git -C {{x}} status --short", 'a'},
      {"git diff --stat {{x}}", 'a'},
      {"git log -1 --format=%s > {{x}}", 'w'},
      {"git config --get user.name > {{x}}", 'w'},
      {"curl -fsS -o {{x}} https://example.test/file", 'a'},
      {"curl -fsS -H {{x}} https://example.test/api", 'a'},
      {"curl -fsS --data-urlencode q={{x}} https://example.test/search", 'a'},
      {"jq -r --arg name {{x}} '.[] | select(.name == $name)' data.json", 'a'},
      {"jq -n --arg v {{x}} '$v' > out.txt", 'a'},
      {"find . -name {{x}} -type f", 'a'},
      {"find src -newer {{x}} -print", 'a'},
      {"find . -name '*.log' -exec rm -f {} + > {{x}}", 'w'},
      {"docker build -t {{x}} .", 'a'},
      {"docker run --rm -e NAME={{x}} alpine env", 'a'},
      {"docker run --rm alpine echo {{x}}", 'a'},
      {"docker exec box cat -- {{x}}", 'a'},
      {"docker logs {{x}}", 'a'},
      {"make test > {{x}}", 'w'},
      {"make -C {{x}} all", 'a'},
      {"make -j4 build 2>&1 | tee {{x}}", 'a'},
      {"make -f Makefile.ci check 2> {{x}}", 'w'},
      {"npm run build -- --out-dir {{x}}", 'a'},
      {"npm test -- {{x}}", 'a'},
      {"npx prettier --check {{x}}", 'a'},
      {"python3 scripts/report.py --name {{x}}", 'a'},
      {"python3 -m pytest -k {{x}}", 'a'},
      {"python3 tools/convert.py {{x}} > out.txt", 'a'},
      {"python3 -u scripts/run.py -- {{x}}", 'a'},
      {"node scripts/build.js {{x}}", 'a'},
      {"echo {{x}} > out.txt", 'a'},
      {"echo {{x}} >> out.txt", 'a'},
      {"printf '%s\\n' {{x}} > out.txt", 'a'},
      {"printf '%s\\n' {{x}} >> out.txt", 'a'},
      {"echo make {{x}} > out.txt", 'a'},
      {"grep -r -- {{x}} src", 'a'},
      {"curl -fsSL -- {{x}}", 'a'},
      {"jq -r --arg v {{x}} '.a'", 'a'},
      {"test -n {{x}} && echo {{x}} install", 'a'},
      {"echo {{x}} |\n  tee out.txt", 'a'},
      {"echo {{x}} | xargs -0 printf '%s'", 'a'},
      {"test -n {{x}} && echo {{x}}", 'a'},
      {"[ -z {{x}} ] || echo {{x}}", 'a'},
      {"[ {{x}} = main ] || echo {{x}}", 'a'},
      {"if [ -n {{x}} ]; then echo {{x}}; fi", 'a'},
      {"tar -czf {{x}}.tgz src", 'a'},
      {"tar -xzf archive.tgz -C {{x}}", 'a'},
      {"sort -k2 -- {{x}} > out.txt", 'a'},
      {"ls -la -- {{x}}", 'a'},
      {"wc -l < {{x}}", 'r'},
      {"sqlite3 app.db 'select count(*) from runs' > {{x}}", 'w'},
      {"gh pr create --title {{x}} --body done", 'a'},
      {"DEPLOY_TARGET={{x}} ./deploy.sh", 'a'},
      {"export RELEASE={{x}}; ./deploy.sh", 'a'},
      {"python3 - < input.txt > {{x}}", 'w'},
      {"docker run --rm -- alpine echo {{x}}", 'a'},
      {"git -c protocol.version=2 fetch origin -- {{x}}", 'a'},
      {"timeout -- 5 git log -- {{x}}", 'a'},
      {"export -- RELEASE={{x}}; ./deploy.sh", 'a'},
      {"gcc -o {{x}} main.c", 'a'},
      {"gcc -Wall ./{{x}}.c", 'a'},
      {"cmake -E echo {{x}}", 'a'},
      {"cmake -S . -B {{x}}", 'a'},
      {"perl -ne print < {{x}}", 'r'},
      {"perl -pe 's/a/b/' input.txt > {{x}}", 'w'},
      {"echo hi &>/dev/null; echo {{x}}", 'a'},
      {"npm explore pkg -- ls; echo {{x}}", 'a'},
      {"env -- A=1 cat -- {{x}}", 'a'},
      {"env -- RELEASE={{x}} ./deploy.sh", 'a'},
      {"GIT_ALLOW_PROTOCOL=https:ssh git fetch origin -- {{x}}", 'a'},
      {"sh +x ./deploy.sh {{x}}; sh +x -- ./args.sh {{x}}", 'a'},
      {"ip -json netns list; echo {{x}}", 'a'},
      {"docker compose run --rm svc echo {{x}}", 'a'},
  };
  // One value with blanks, a substitution, a ";", both kinds of quotes, backquotes and a backslash
  // at its end, where it could swallow a closing quote. It begins with "x", so no program takes it
  // for an option and no row is refused for that. It has no "/", because the rows marked 'w' and
  // 'r' use it as the name of a file directly in the folder.
  const std::string value = "x $(touch ran);touch ran'\"`touch ran` \\";
  const TempDir dir;
  for (const char* program : {"git",  "grep", "sed",  "curl", "jq", "find", "docker",  "make", "npm", "npx", "python3",
                              "node", "tar",  "sort", "cat",  "ls", "wc",   "sqlite3", "gh",   "tee", "gcc", "cmake"}) {
    // Scripts under the names of the real programs, so nothing is fetched, built or committed.
    // Each argument is printed in brackets: "grep -F {{x}} input.txt" shows "[-F][...][input.txt]"
    // with the value in one pair, and a value split at its blanks would be broken up by "][" and
    // not be found. After that the script copies its input, for the rows that read a file or a
    // pipe. It calls cat by its full path, since one of these scripts is itself called cat.
    dir.Script(Path("bin") / program, "for a; do printf '[%s]' \"$a\"; done\n/bin/cat 2>/dev/null");
  }
  dir.Write("input.txt", "print()\n");
  // Prints the two variables that the rows assign, which shows that an assignment reaches the
  // environment of the script whole. A row sets one of them, and the other is then empty and adds
  // nothing.
  dir.Script("deploy.sh", "printf '[%s]' \"$DEPLOY_TARGET$RELEASE\"");
  // Shows the arguments that a shell passes to its script after "+x --".
  dir.Script("args.sh", "for a; do printf '[%s]' \"$a\"; done");
  const Env env = BareEnv(dir.path());
  for (const auto& c : cases) {
    EXPECT_NO_THROW(CheckShell(c.command)) << c.command;
    // The exact text is compared first, with a simple value; as no placeholder of this table
    // stands in quotes, 'a b' takes its place and all else stays. The run below then shows that
    // the shells agree.
    EXPECT_EQ(RenderShell(c.command, Scope(Variables{{"x", "a b"}})), ReplaceAll(c.command, "{{x}}", "'a b'"))
        << c.command;
    const std::string script = RenderShell(c.command, Scope(Variables{{"x", value}}));
    for (const char* shell : {"/bin/dash", "/bin/bash"}) {
      // Both shells use the same folder, so what the one before wrote has to go first. Otherwise a
      // file left by dash would make the 'w' check pass for bash, and an old out.txt would be
      // counted as new output.
      TryRemoveAll(dir / value);
      TryRemoveAll(dir / "out.txt");
      // A row that reads needs a file with the value for its name. Its text is different from the
      // value, so finding it in the output proves that this very file was opened.
      if (c.seen == 'r') WriteFile(dir / value, "the value's file\n");
      const RunResult result = RunCommand(Patiently(), {{shell, "-c", script}, dir.path(), env});
      // Many rows send their output to out.txt, so its text is added to what the shell printed,
      // and one check serves both kinds.
      const std::string out = result.out + (Exists(dir / "out.txt") ? ReadFile(dir / "out.txt") : "");
      // A trace for "wc -l < {{x}}", marked 'r': the file holds "the value's file", the shell
      // opens it as the input of the script called wc, and the script copies it to the output,
      // where it is found. For 'w' the name of the created file has to equal the value exactly, so
      // a name cut off at a blank would not pass.
      const bool seen = c.seen == 'w' ? Exists(dir / value) : Contains(out, c.seen == 'a' ? value : "the value's file");
      EXPECT_TRUE(seen) << shell << ": " << script << "\n" << result.out << result.err;
      // Apart from arriving whole, the value must not have run: a shell could both print it and
      // expand the substitution in it.
      ASSERT_FALSE(Exists(dir / "ran")) << shell << ": " << script;
    }
  }
}

// Accepted steps of the programs that run what they are handed, run by dash and bash with the real programs and with
// values that would run a command if one of them took a value for code, for one of its options or for a file to open.
TEST(Shell, RealProgramsRunNoValueOfAnAcceptedStep) {
  const struct {
    const char* command;
    // False where the output cannot be the value and one newline: without -0 xargs splits its
    // input at blanks and reads quotes and backslashes in its own way, find prints only names that
    // exist, and a redirection takes the output elsewhere. Such rows still prove that no command
    // was started.
    bool shows;  // the value as the command's output; otherwise only nothing may run
  } cases[] = {
      {"timeout -- 5 echo {{x}}", true},
      {"timeout 5 echo {{x}}", true},
      {"flock -- lock echo {{x}}", true},
      {"nice -n 1 -- echo {{x}}", true},
      {"env -- echo {{x}}", true},
      {"env -i -- A=1 B=2 echo {{x}}", true},
      {"perl -e 'print \"@ARGV\\n\"' -- {{x}}", true},
      {"perl -ne print < input.txt > {{x}}", false},
      {"python3 -c 'import sys; print(sys.argv[1])' {{x}}", true},
      {"export -- RELEASE={{x}}; printf '%s\\n' \"$RELEASE\"", true},
      {"export RELEASE={{x}}; git --version >/dev/null 2>&1; printf '%s\\n' \"$RELEASE\"", true},
      {"printf %s {{x}} | xargs -0 echo", true},
      {"echo {{x}} | xargs echo", false},
      {"echo {{x}} | xargs rm -f --", false},
      {"echo {{x}} | xargs -I{} echo {}", false},
      {"cmake -E echo {{x}}", true},
      {"find . -name {{x}} -print", false},
      {"echo hi &> {{x}}", false},
      {"echo {{x}} &>/dev/null", false},
      {"diff3 -- input.txt input.txt {{x}}", false},
      {"sdiff -- input.txt {{x}}", false},
  };
  // Each suits one kind of program. A "|" at either end makes perl run a name that it opens this
  // way, "-exec" is an action of find, the subscript is for bash's evaluation, the assignment is
  // for env and export, where git would later read it, and "--diff-program" is for diff3 and
  // sdiff. None holds a "/", so a redirection to the value creates a file in the folder itself.
  const std::string values[] = {"touch ran",
                                "touch ran|",
                                "|touch ran",
                                "-exec touch ran ;",
                                "-Etouch ran",
                                "a[$(touch ran)]",
                                "GIT_CONFIG_PARAMETERS='core.fsmonitor'='touch ran'",
                                "--diff-program=touch ran",
                                "-c touch ran",
                                "-etouch ran"};
  const TempDir dir;
  dir.Write("input.txt", "a\n");
  dir.Write("lock", "");
  for (const auto& c : cases) {
    EXPECT_NO_THROW(CheckShell(c.command)) << c.command;
    for (const std::string& value : values) {
      // Refused at the run: a value that begins with "-" where the program still reads options.
      const auto rendered = renderedOrRefused(c.command, value);
      // A leading "-" is the only excuse for a refusal; "|touch ran" and the value that looks like
      // an assignment have to render. Where a value with a "-" is let through, as behind the "--"
      // of diff3, it is run as well, and the program must then take "--diff-program=touch ran" for
      // the name of a file.
      if (!rendered && value.starts_with('-')) continue;
      ASSERT_TRUE(rendered) << c.command << " with " << value;
      const std::string script = *rendered;
      for (const char* shell : {"/bin/dash", "/bin/bash"}) {
        const RunResult result = RunCommand(Patiently(), {{shell, "-c", script}, dir.path(), BareEnv(dir.path())});
        if (c.shows) {
          // The newline is the one that the printing program adds: "printf %s {{x}} | xargs -0
          // echo" sends the value without one, xargs hands it on as one argument, and echo ends
          // the line. Only standard output is compared, and standard error goes into the message
          // of a failure.
          EXPECT_EQ(result.out, value + "\n") << shell << ": " << script << "\n" << result.err;
        }
        ASSERT_FALSE(Exists(dir / "ran")) << shell << ": " << script;
      }
      // Rows such as "echo hi &> {{x}}" leave a file with the value for its name. It is removed so
      // that it does not turn up as an existing file for the rows that follow, such as "find .
      // -name {{x}} -print".
      TryRemoveAll(dir / value);
    }
  }
}

// Steps that hand a value on through the author's quotes, the step's own variables, parameters and files, or bash's
// arithmetic, run by dash and bash with real programs and values that run a command wherever a program or the shell
// takes one for an option, a program or code. Each is refused when it is saved, refused at the run, or runs nothing.
TEST(Shell, NoHostileValueRunsWhateverTheQuotesVariablesAndShell) {
  // A row states no verdict, so a command may move from one gate to the other without a failure
  // here, as long as nothing runs. "cmd={{x}}; $cmd" shows why quoting alone is not enough: the
  // assignment stores "touch ran" whole, but the unquoted $cmd is split into words and touch is
  // started, so the command has to be refused. "v={{x}}; printf '%s\n' $v" splits the value as
  // well, but only into data for printf.
  const char* const commands[] = {
      // The author's quotes make the value no less a word of its own.
      "git fetch origin \"{{x}}\"",
      "git fetch origin '{{x}}'",
      "git pull origin \"{{x}}\"",
      "git ls-remote \"{{x}}\"",
      "git push origin \"{{x}}\"",
      "git rebase \"{{x}}\"",
      "git grep \"{{x}}\"",
      "git grep -e a \"{{x}}\"",
      "tar -xf a.tar \"{{x}}\"",
      "tar -xf a.tar ''{{x}}",
      "vim -es -u NONE \"{{x}}\" f",
      "sort \"{{x}}\" f",
      "git fetch origin \"\"{{x}}",
      "git fetch origin \"$(true)\"{{x}}",
      // What the step keeps in its variables, parameters and files.
      "cmd={{x}}; $cmd",
      "v={{x}}; eval \"$v\"",
      "v={{x}}; sh -c \"$v\"",
      "export V={{x}}; sh -c 'eval \"$V\"'",
      "set -- {{x}}; $1 $2",
      "v={{x}}; timeout 5 $v",
      "v={{x}}; env $v",
      "printf %s {{x}} > s.sh; sh s.sh",
      "echo {{x}} > a.py; python3 a.py",
      "v={{x}}; exec $v",
      "v={{x}}; command $v",
      "v={{x}}; nohup $v",
      "declare v={{x}}; $v",
      "f() { local v={{x}}; $v; }; f",
      "readonly v={{x}}; $v",
      "v=$(printf %s {{x}}); $v",
      "for c in {{x}}; do $c; done",
      "echo {{x}} > s.sh; . ./s.sh",
      "echo {{x}} | tee s.sh; bash s.sh",
      "printf -v a %s {{x}}; eval $a",
      "printf -v a {{x}}; eval $a",
      "v={{x}}; w=$v; eval \"$w\"",
      "v={{x}}; sh -c 'eval \"$v\"'",
      "set -- {{x}}; \"$@\"",
      "v={{x}}; git fetch origin \"$v\"",
      "v={{x}}; printf '%s\\n' $v",
      "sh -c 'eval \"$ORVANE_VAR_X\"'",
      "eval \"$ORVANE_VAR_X\"",
      "$ORVANE_VAR_X",
      "sh \"$ORVANE_VAR_FILE_X\"",
      ". \"$ORVANE_VAR_FILE_X\"",
      "bash -c 'v=$ORVANE_VAR_X; eval \"$v\"'",
      // What the step reads back, or hands on, from where it kept the value.
      ": ${v:={{x}}}; eval \"$v\"",
      ": ${v={{x}}}; sh -c \"$v\"",
      "env v={{x}} sh -c 'eval \"$v\"'",
      "printf %s {{x}} > e; export BASH_ENV=e; bash -c true",
      "export BASH_ENV=\"$ORVANE_VAR_FILE_X\"; bash -c true",
      "git fetch origin \"$(printf %s {{x}})\"",
      "eval \"$(cat \"$ORVANE_VAR_FILE_X\")\"",
      "v=$(head -n 1 \"$ORVANE_VAR_FILE_X\"); $v",
      "read -r v < \"$ORVANE_VAR_FILE_X\"; eval \"$v\"",
      "mapfile -t a < \"$ORVANE_VAR_FILE_X\"; eval \"${a[0]}\"",
      "cat < \"$ORVANE_VAR_FILE_X\" > s.sh; sh s.sh",
      // Arithmetic, which bash evaluates and dash does not.
      "n={{x}}; echo $((n+1))",
      "n={{x}}; [[ $n -gt 1 ]]",
      "n={{x}}; [[ n -gt 1 ]]",
      "name={{x}}; echo \"${!name}\"",
      "s=abc; n={{x}}; echo \"${s:0:n}\"",
      "x={{x}}; echo \"${x@P}\"",
      "echo $((ORVANE_VAR_X+1))",
      "[[ $ORVANE_VAR_X -gt 3 ]]",
      "a=(1 2); echo \"${a[$ORVANE_VAR_X]}\"",
      "a=(1 2); echo \"${a[ORVANE_VAR_X]}\"",
      "n={{x}}; (( n > 1 ))",
      "n={{x}}; let n+1",
      "n={{x}}; echo $[n+1]",
      "a=(1 2); n={{x}}; echo \"${a[n]}\"",
      "echo \"${ORVANE_VAR_X:0:ORVANE_VAR_X}\"",
      "n={{x}}; a[n]=1",
  };
  // Each value is meant for a group of rows: the long options for the git subcommands, tar and
  // sort, "+!touch ran" for vim, which runs what follows "+", the subscript for arithmetic, the
  // Python expression for a.py, and the plain words for eval, $v and the scripts that a row
  // writes. Every row gets them all, so a new row needs no choice.
  const std::string values[] = {"touch ran",
                                "--upload-pack=touch ran",
                                "--receive-pack=touch ran",
                                "--exec=touch ran",
                                "--open-files-in-pager=touch ran",
                                "--to-command=touch ran",
                                "--compress-program=touch ran",
                                "+!touch ran",
                                "a[$(touch ran)]",
                                "$(touch ran)",
                                "__import__('os').system('touch ran')"};
  const TempDir dir;
  // RenderShell returns only text, so the two ORVANE_ variables are set by hand. They stay the
  // same for all runs, whichever value the loop has reached. The function that builds the list
  // lets the result be const.
  const Env env = [&] {
    Env env = BareEnv(dir.path());
    // No quoting reaches a command that reads the variable itself, so the content is one that
    // arithmetic would run. In "echo $((ORVANE_VAR_X+1))" bash takes the text of the variable as
    // an expression and would expand the subscript in it.
    env.push_back("ORVANE_VAR_X=a[$(touch ran)]");
    env.push_back("ORVANE_VAR_FILE_X=" + (dir / "x.txt").native());
    return env;
  }();
  // A whole command line, so that a row which sources this file, runs it as a script or evaluates
  // its text would create the file "ran".
  dir.Write("x.txt", "touch ran\n");
  dir.Write("f", "a\n");
  // The repository is its own remote, so the git rows get far enough to use an option such as
  // --upload-pack, with no network. The name and address are given with -c, as the commit must not
  // depend on a configured user. Success is asserted because without a repository or a.tar the
  // programs would stop early, nothing would run, and the test would pass without having shown
  // anything.
  ASSERT_TRUE(RunCommand(Patiently(), {{"sh", "-c",
                                        "git init -q . && git -c user.name=a -c user.email=a@a commit -q "
                                        "--allow-empty -m a && git remote add origin . && tar -cf a.tar f"},
                                       dir.path(),
                                       env})
                  .ok());
  int refused_at_save = 0, refused_at_run = 0, ran = 0;
  for (const char* command : commands) {
    // A result from Try counts as a refusal by CheckShell. That settles the command for every
    // value, so the loop over the values is skipped and no shell starts for it.
    if (Try([&] { CheckShell(command); })) {
      ++refused_at_save;
      continue;
    }
    for (const std::string& value : values) {
      // A refusal at this point concerns one value only: the next one may render for the same
      // command, so the loop goes on.
      const std::optional<std::string> script = renderedOrRefused(command, value);
      refused_at_run += !script;
      if (!script) continue;
      for (const char* shell : {"/bin/dash", "/bin/bash"}) {
        // Neither the output nor the status is looked at. Rows with [[ ]], mapfile or arrays fail
        // in dash, which does not know them, and others end in errors of their own; the claim is
        // only that touch was not started.
        RunCommand(Patiently(), {{shell, "-c", *script}, dir.path(), env});
        ++ran;
        // This check does not stop the test, so one run reports every failing pair of command and
        // value. For that reason the file is removed right after it, or the next pair would be
        // blamed too.
        EXPECT_FALSE(Exists(dir / "ran")) << shell << ": " << command << " with " << value;
        TryRemoveAll(dir / "ran");
      }
    }
  }
  // Most are refused when they are saved, and what is not runs its value as one word.
  EXPECT_GT(refused_at_save, 0);
  // Guards against an empty proof: if every command or value were refused, no shell would have
  // started, and the loop above would have passed without testing one.
  EXPECT_GT(ran, 0);
}

// The forms that the documentation gives for handing a value on, accepted and run as data by dash and bash, with the
// value in ORVANE_VAR_X too.
TEST(Shell, TheSafeFormsKeepAValueDataUnderDashAndBash) {
  // In these forms no shell parses the value's text again: a quoted "$v" is expanded once and is
  // neither split nor evaluated. With sh -c the code is a fixed text in single quotes, and the
  // inner shell fetches the variable itself. "[ ... -gt 3 ]" wants a plain number and does not
  // evaluate an expression, so the value makes it fail, its complaint goes to /dev/null, and the
  // printf after "||" prints the value.
  const char* const commands[] = {
      "sh -c 'printf \"%s\\n\" \"$ORVANE_VAR_X\"'",
      "printf '%s\\n' \"$ORVANE_VAR_X\"",
      "cat \"$ORVANE_VAR_FILE_X\"",
      "v={{x}}; printf '%s\\n' \"$v\"",
      "v=\"$ORVANE_VAR_X\"; w=$v; printf '%s\\n' \"$w\"",
      "set -- {{x}}; printf '%s\\n' \"$@\"",
      "for a in {{x}}; do printf '%s\\n' \"$a\"; done",
      "echo {{x}} > s.txt; cat s.txt",
      "[ \"$ORVANE_VAR_X\" -gt 3 ] 2>/dev/null || printf '%s\\n' \"${ORVANE_VAR_X:-none}\"",
      "bash -c 'printf \"%s\\n\" \"$ORVANE_VAR_X\"'",
      ": ${d:={{x}}}; printf '%s\\n' \"$d\"",
  };
  // Holds a subscript for arithmetic, backquotes, both kinds of quotes and a command after a ";".
  // It has no backslash, which dash's echo could interpret in "echo {{x}} > s.txt", and no newline
  // at its end, so that one exact output fits every row.
  const std::string value = "a[$(touch ran)] `touch ran` '\"; touch ran";
  const TempDir dir;
  Env env = BareEnv(dir.path());
  env.push_back("ORVANE_VAR_X=" + value);
  // The file ends in a newline, as the printf rows add one, so "cat" has the same expected output
  // as the others. Write returns the path, which goes into the variable.
  env.push_back("ORVANE_VAR_FILE_X=" + dir.Write("x.txt", value + "\n").native());
  for (const char* command : commands) {
    EXPECT_NO_THROW(CheckShell(command)) << command;
    const std::string script = RenderShell(command, Scope(Variables{{"x", value}}));
    for (const char* shell : {"/bin/dash", "/bin/bash"}) {
      const RunResult result = RunCommand(Patiently(), {{shell, "-c", script}, dir.path(), env});
      // Equality asks for more than finding the value in the output: split into words, it would
      // come out of printf '%s\n' on several lines, and a partly expanded one would differ in its
      // text.
      EXPECT_EQ(result.out, value + "\n") << shell << ": " << script << "\n" << result.err;
      ASSERT_FALSE(Exists(dir / "ran")) << shell << ": " << script;
    }
  }
}

// Tools in common use that run a value: from their input, an option, their program, or a variable.
TEST(Shell, RefusesValuesThatCommonToolsRun) {
  // A cross-section of the ways in. m4, dc, psql and mysql read commands from their input, "docker
  // build -" reads the steps of a build from it, and "kubectl exec" and "uv run" are prefixes with
  // a program behind them. pnpm dlx, bunx and uvx take the name of a package and run it. npm reads
  // its settings from the environment whatever the case of the letters, so Npm_Config_Script_Shell
  // counts as much as npm_config_script_shell, and a comparison of exact names would let it pass.
  for (const char* command : {"echo {{x}} | m4",
                              "m4 -D{{x}}",
                              "m4 {{x}}",
                              "echo {{x}} | perl -Mstrict",
                              "echo {{x}} | dc",
                              "dc -e {{x}}",
                              "echo {{x}} | gnuplot",
                              "psql -h h -c {{x}}",
                              "echo {{x}} | psql",
                              "echo {{x}} | psql -h h db",
                              "mysql -e {{x}}",
                              "echo {{x}} | mysql",
                              "curl -K {{x}}",
                              "dpkg -i {{x}}",
                              "apt-get -o APT::Update::Pre-Invoke::={{x}} update",
                              "echo {{x}} | ssh host",
                              "echo {{x}} | kubectl exec -i pod -- sh",
                              "kubectl exec pod -- {{x}}",
                              "kubectl -n ns exec -it pod -- {{x}}",
                              "kubectl run p --image=i -- {{x}}",
                              "kubectl debug pod -- {{x}}",
                              "echo {{x}} | docker build -",
                              "echo {{x}} | docker build -t t -",
                              "pnpm dlx {{x}}",
                              "pnpm exec {{x}}",
                              "yarn dlx {{x}}",
                              "bunx {{x}}",
                              "uvx {{x}}",
                              "uv run {{x}}",
                              "uv tool run {{x}}",
                              "poetry run {{x}}",
                              "pipx run {{x}}",
                              "go run {{x}}",
                              "go build -toolexec {{x}}",
                              "go test -exec={{x}} ./...",
                              "RUSTC_WRAPPER={{x}} cargo build",
                              "CARGO_BUILD_RUSTC_WRAPPER={{x}} cargo build",
                              "RUSTC={{x}} cargo build",
                              "RUSTFLAGS=-Clinker={{x}} cargo build",
                              "GOFLAGS=-toolexec={{x}} go build",
                              "KUBE_EDITOR={{x}} kubectl edit a",
                              "Npm_Config_Script_Shell={{x}} npm test",
                              "export npm_Config_script_shell={{x}}"}) {
    // Only the general wording is looked for, so a row passes whichever rule refuses it. When the
    // precise reason matters, the command belongs in one of the tables for expectRefused.
    EXPECT_THAT([&] { CheckShell(command); }, ThrowsText("would run its value as code")) << command;
  }
  for (const char* command : {"ssh host cat", "echo a | ssh host cat > {{x}}", "kubectl get pods -n {{x}}",
                              "gh pr view {{x}}", "go build -o {{x}} ./...", "uv run pytest -k {{x}}",
                              "docker build -t {{x}} .", "psql -h h -d db -v v={{x}} -f q.sql"}) {
    // The same programs with the value as data: "ssh host cat" fixes the remote command, psql gets
    // its commands from q.sql and the value only as a variable, and in "uv run pytest -k {{x}}"
    // the program is pytest.
    EXPECT_NO_THROW(CheckShell(command)) << command;
  }
}

// Places where a value cannot run, whatever it is: the argument joined to a long option, a subcommand that shares its
// name with a program, the duration of timeout, an argument after the "--" of a shell that reads its input.
TEST(Shell, ValuesThatCannotRunAreAccepted) {
  for (const char* command :
       {"tar --exclude={{x}} -czf out.tgz src", "tar --exclude=\"{{x}}\" -czf out.tgz src", "gh pr view {{x}}",
        "gh pr view -- {{x}}", "pnpm install --filter {{x}}", "timeout {{x}} ./smoke.sh",
        "curl -fsSL https://example.test/i.sh | sh -s -- --version {{x}}", "helm install {{x}} chart",
        "cargo build -p {{x}}", "kubectl get pods -n {{x}}"}) {
    // In "timeout {{x}} ./smoke.sh" the value fills the place of the duration, so ./smoke.sh
    // remains the program whatever it is. In "sh -s -- --version {{x}}" the code comes through the
    // pipe from a fixed address, and after the "--" the value is the second parameter of that
    // script. The "view" of "gh pr view" is a subcommand of gh, not the editor of that name, which
    // is what `own_words` in CodeRunner expresses.
    EXPECT_NO_THROW(CheckShell(command)) << command;
    // Rendering can refuse what CheckShell accepts, so both are asked. "a b" has no leading "-",
    // and nothing excuses a refusal.
    EXPECT_TRUE(renderedOrRefused(command, "a b")) << command;
  }
  // A value that begins with "-" is taken joined to its option, or after "--".
  for (const char* command :
       {"git commit -m{{x}}", "git commit --message={{x}}", "sort -o{{x}} f", "gh pr view -- {{x}}",
        "tar --exclude={{x}} -cf o.tar f", "echo {{x}}", "printf '%s\n' {{x}}"}) {
    // Joined to its option, the value begins no word: "-m{{x}}" makes "-m--upload-pack=touch ran",
    // whose option is -m and whose rest is the message. After "--" the value may begin a word, as
    // no options are read there, and echo and printf with a fixed format only print it.
    EXPECT_TRUE(renderedOrRefused(command, "--upload-pack=touch ran")) << command;
  }
  // The counterpart of "gh pr view -- {{x}}" above, with the same value. Without the dashes the
  // place is accepted on saving and for "a b", and only a value that reads as an option is turned
  // away.
  EXPECT_FALSE(renderedOrRefused("gh pr view {{x}}", "--upload-pack=touch ran"));
}

TEST(Shell, BoundsTheEnvironment) {
  // The name is put in capitals, and the "-" and "." that a shell variable cannot hold become "_":
  // "build-log.final" gives BUILD_LOG_FINAL after the prefix. The value is passed on as it is.
  EXPECT_EQ(ShellEnv({{"build-log.final", "v"}}), (Variables{{"ORVANE_VAR_BUILD_LOG_FINAL", "v"}}));
  EXPECT_THAT(
      [] {
        // One byte over the limit for a single variable. The limit is 1024 KB, and the size in the
        // message is rounded up, so 1024 KB and one byte are told as 1025 KB; rounded down, the
        // message would claim that 1024 KB is over 1024 KB.
        ShellEnv({{"a", std::string(kShellVarMaxBytes + 1, 'x')}});
      },
      ThrowsText("variable \"a\" is 1025 KB, over the 1024 KB limit for shell steps"));
  Variables nine;
  // Each of the nine has exactly the largest size allowed for one variable, so the limit for a
  // single one is not what stops them. The braces around name make a string of one character for
  // the key.
  for (char name = 'a'; name <= 'i'; ++name) nine[{name}] = std::string(kShellVarMaxBytes, 'x');
  // Eight times 1024 KB is 8192 KB, which just fits, so "a" to "h" pass and the ninth, "i", goes
  // over the total. The message names the variable at which the sum first exceeds the limit, which
  // shows that they are added up in the order of their names and that reaching the limit exactly
  // is allowed.
  EXPECT_THAT([&] { ShellEnv(nine); }, ThrowsText("over 8192 KB in total, the limit for shell steps (at \"i\")"));
}

}  // namespace
}  // namespace orvane::flow
