// The tables come from the manuals of the programs: each option, argument or variable that runs a command, evaluates
// code or reads a file of it. An option that the tables do not list takes no argument, so a value after it stands among
// the options and is refused.
#include "flow/shell_programs.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/regex.h"
#include "base/text.h"

namespace orvane::flow {
namespace {

// git's subcommands whose options or arguments run commands. Like most of git's, their options may follow the words
// that are none, so a value goes after "--": `git fetch origin -- {{x}}`.
constexpr CodeRunner kGitSubmoduleCommands[] = {{.name = "foreach", .permutes = true, .arguments_code = true}};
constexpr CodeRunner kGitBisectCommands[] = {{.name = "run", .arguments_code = true}};
// `git hook run` runs the hook of that name, a path under the hooks' folder, which ".." leaves.
constexpr CodeRunner kGitHookCommands[] = {
    {.name = "run", .long_letters = {{"to-stdin", "-"}}, .program_first = true, .runs_command = true}};
constexpr CodeRunner kGitCommands[] = {
    // The hooks of a template, and the settings of "-c", run commands too.
    {.name = "clone",
     .code_letters = "uc",
     .code_options = {"upload-pack", "template", "config"},
     .argument_letters = "obj",
     .long_letters = {{"origin", "o"},
                      {"branch", "b"},
                      {"jobs", "j"},
                      {"depth", "-"},
                      {"reference", "-"},
                      {"reference-if-able", "-"},
                      {"separate-git-dir", "-"},
                      {"filter", "-"},
                      {"shallow-since", "-"},
                      {"shallow-exclude", "-"},
                      {"server-option", "-"}},
     .permutes = true},
    {.name = "fetch|pull|ls-remote",
     .code_options = {"upload-pack"},
     .argument_letters = "josX",
     .long_letters = {{"jobs", "j"},
                      {"server-option", "o"},
                      {"strategy", "s"},
                      {"strategy-option", "X"},
                      {"depth", "-"},
                      {"deepen", "-"},
                      {"shallow-since", "-"},
                      {"shallow-exclude", "-"},
                      {"refmap", "-"},
                      {"negotiation-tip", "-"},
                      {"sort", "-"}},
     .permutes = true},
    {.name = "push",
     .code_options = {"receive-pack", "exec"},
     .argument_letters = "o",
     .long_letters = {{"push-option", "o"}, {"repo", "-"}},
     .permutes = true},
    {.name = "archive",
     .code_options = {"exec", "remote"},
     .argument_letters = "o",
     .long_letters = {{"output", "o"}, {"format", "-"}, {"prefix", "-"}, {"add-file", "-"}},
     .permutes = true},
    {.name = "grep",
     .code_letters = "O",
     .code_options = {"open-files-in-pager"},
     .argument_letters = "efmABC",
     .long_letters = {{"max-count", "m"},
                      {"after-context", "A"},
                      {"before-context", "B"},
                      {"context", "C"},
                      {"max-depth", "-"},
                      {"threads", "-"}},
     .permutes = true},
    {.name = "rebase",
     .code_letters = "x",
     .code_options = {"exec"},
     .argument_letters = "sX",
     .long_letters = {{"strategy", "s"}, {"strategy-option", "X"}, {"onto", "-"}},
     .permutes = true},
    {.name = "difftool|mergetool",
     .code_letters = "x",
     .code_options = {"extcmd"},
     .argument_letters = "t",
     .long_letters = {{"tool", "t"}},
     .permutes = true},
    {.name = "filter-branch",
     .code_options = {"setup", "env-filter", "tree-filter", "index-filter", "parent-filter", "msg-filter",
                      "commit-filter", "tag-name-filter"},
     .argument_letters = "d",
     .long_letters = {{"subdirectory-filter", "-"}, {"original", "-"}, {"state-branch", "-"}},
     .permutes = true},
    {.name = "send-email",
     .code_options = {"to-cmd", "cc-cmd", "header-cmd", "sendmail-cmd", "smtp-server"},
     .permutes = true},
    {.name = "instaweb", .code_letters = "db", .code_options = {"httpd", "browser"}, .permutes = true},
    {.name = "daemon", .code_options = {"access-hook"}, .permutes = true},
    {.name = "init",
     .code_options = {"template"},
     .argument_letters = "b",
     .long_letters = {{"initial-branch", "b"}, {"separate-git-dir", "-"}, {"object-format", "-"}, {"ref-format", "-"}},
     .permutes = true},
    // Many settings are commands, and an alias that begins with "!" is one.
    {.name = "config", .permutes = true, .arguments_code = true},
    {.name = "submodule", .permutes = true, .subcommands = kGitSubmoduleCommands},
    {.name = "bisect", .subcommands = kGitBisectCommands},
    {.name = "hook", .subcommands = kGitHookCommands},
};

// npm reads its options anywhere; `npm exec` and npx run a package's program, or with "-c" a command.
constexpr CodeRunner kNpmCommands[] = {
    {.name = "exec|x",
     .code_letters = "c",
     .code_options = {"call"},
     .argument_letters = "p",
     .long_letters = {{"package", "p"}},
     .program_first = true,
     .runs_command = true},
    // `npm set` is `npm config set`; `npm explore` runs its words after the package through a shell.
    {.name = "config|c|set", .permutes = true, .arguments_code = true},
    {.name = "explore", .operands = 1, .arguments_code = true},
};

// `docker compose run` and `exec` run their command in a service's container.
constexpr CodeRunner kComposeCommands[] = {
    {.name = "run",
     .code_options = {"entrypoint"},
     .argument_letters = "elpuvw",
     .long_letters = {{"env", "e"},
                      {"label", "l"},
                      {"publish", "p"},
                      {"user", "u"},
                      {"volume", "v"},
                      {"workdir", "w"},
                      {"name", "-"},
                      {"cap-add", "-"},
                      {"cap-drop", "-"},
                      {"env-from-file", "-"},
                      {"pull", "-"}},
     .program_first = true,
     .operands = 1,
     .runs_command = true,
     .exact_long = true,
     .environment_letters = "e"},
    {.name = "exec",
     .argument_letters = "euw",
     .long_letters = {{"env", "e"}, {"user", "u"}, {"workdir", "w"}, {"index", "-"}},
     .program_first = true,
     .operands = 1,
     .runs_command = true,
     .exact_long = true,
     .environment_letters = "e"},
};
// A compose file names the commands of its services.
constexpr CodeRunner kCompose[] = {
    {.name = "compose",
     .code_letters = "f",
     .argument_letters = "p",
     .long_letters = {{"file", "f"},
                      {"project-name", "p"},
                      {"profile", "-"},
                      {"env-file", "-"},
                      {"project-directory", "-"},
                      {"ansi", "-"},
                      {"parallel", "-"},
                      {"progress", "-"}},
     .exact_long = true,
     .subcommands = kComposeCommands},
};

// The same runner under another name, with subcommands of its own.
constexpr CodeRunner renamed(const CodeRunner& runner, const char* name, std::span<const CodeRunner> subcommands) {
  CodeRunner copy = runner;
  copy.name = name;
  copy.subcommands = subcommands;
  return copy;
}

// `docker run` and `docker exec` run their command in a container; the options are those that `--help` shows with a
// value. pflag never abbreviates them.
constexpr CodeRunner kDockerCommands[5] = {
    {.name = "run|create",
     .code_options = {"entrypoint", "health-cmd"},
     .argument_letters = "aceghlmpuvw",
     .long_letters = {{"attach", "a"},
                      {"cpu-shares", "c"},
                      {"env", "e"},
                      {"hostname", "h"},
                      {"label", "l"},
                      {"memory", "m"},
                      {"publish", "p"},
                      {"user", "u"},
                      {"volume", "v"},
                      {"workdir", "w"},
                      {"add-host", "-"},
                      {"annotation", "-"},
                      {"blkio-weight", "-"},
                      {"cap-add", "-"},
                      {"cap-drop", "-"},
                      {"cgroup-parent", "-"},
                      {"cgroupns", "-"},
                      {"cidfile", "-"},
                      {"cpu-period", "-"},
                      {"cpu-quota", "-"},
                      {"cpus", "-"},
                      {"cpuset-cpus", "-"},
                      {"cpuset-mems", "-"},
                      {"detach-keys", "-"},
                      {"device", "-"},
                      {"dns", "-"},
                      {"dns-option", "-"},
                      {"dns-search", "-"},
                      {"domainname", "-"},
                      {"env-file", "-"},
                      {"expose", "-"},
                      {"gpus", "-"},
                      {"group-add", "-"},
                      {"ip", "-"},
                      {"ip6", "-"},
                      {"ipc", "-"},
                      {"isolation", "-"},
                      {"label-file", "-"},
                      {"link", "-"},
                      {"log-driver", "-"},
                      {"log-opt", "-"},
                      {"mac-address", "-"},
                      {"memory-reservation", "-"},
                      {"memory-swap", "-"},
                      {"mount", "-"},
                      {"name", "-"},
                      {"network", "-"},
                      {"network-alias", "-"},
                      {"pid", "-"},
                      {"pids-limit", "-"},
                      {"platform", "-"},
                      {"pull", "-"},
                      {"restart", "-"},
                      {"runtime", "-"},
                      {"security-opt", "-"},
                      {"shm-size", "-"},
                      {"stop-signal", "-"},
                      {"stop-timeout", "-"},
                      {"storage-opt", "-"},
                      {"sysctl", "-"},
                      {"tmpfs", "-"},
                      {"ulimit", "-"},
                      {"userns", "-"},
                      {"uts", "-"},
                      {"volume-driver", "-"},
                      {"volumes-from", "-"},
                      {"memory-swappiness", "-"},
                      {"oom-score-adj", "-"},
                      {"health-interval", "-"},
                      {"health-retries", "-"},
                      {"health-timeout", "-"},
                      {"health-start-period", "-"},
                      {"health-start-interval", "-"},
                      {"device-read-bps", "-"},
                      {"device-read-iops", "-"},
                      {"device-write-bps", "-"},
                      {"device-write-iops", "-"},
                      {"blkio-weight-device", "-"},
                      {"cpu-rt-period", "-"},
                      {"cpu-rt-runtime", "-"},
                      {"cpu-count", "-"},
                      {"cpu-percent", "-"},
                      {"io-maxbandwidth", "-"},
                      {"io-maxiops", "-"},
                      {"kernel-memory", "-"},
                      {"link-local-ip", "-"},
                      {"device-cgroup-rule", "-"}},
     .program_first = true,
     .operands = 1,
     .runs_command = true,
     .exact_long = true,
     .environment_letters = "e"},
    {.name = "exec",
     .argument_letters = "euw",
     .long_letters = {{"env", "e"}, {"user", "u"}, {"workdir", "w"}, {"env-file", "-"}, {"detach-keys", "-"}},
     .program_first = true,
     .operands = 1,
     .runs_command = true,
     .exact_long = true,
     .environment_letters = "e"},
    // The RUN lines of a Dockerfile that `docker build -` reads from its input run.
    {.name = "build|buildx",
     .argument_letters = "tf",
     .long_letters = {{"tag", "t"}, {"file", "f"}, {"build-arg", "-"}, {"target", "-"}, {"platform", "-"}},
     .permutes = true,
     .reads_input = true,
     .exact_long = true},
    // `docker container run` is `docker run`.
    {.name = "container", .subcommands = kDockerCommands},
    kCompose[0],
};

// `ip netns exec` and `ip vrf exec` run their command in a namespace.
constexpr CodeRunner kIpExec[] = {
    {.name = "exec|exe|ex|e", .program_first = true, .operands = 1, .runs_command = true}};
constexpr CodeRunner kIpCommands[] = {{.name = "netns|vrf", .subcommands = kIpExec}};

// perf's commands that run the command after their options, and the record commands of the others: "perf stat
// record" and "perf lock record" run it too.
constexpr CodeRunner kPerfRecord[] = {
    {.name = "record",
     .argument_letters = "eoxrICGpMtFcmu",
     .long_letters = {{"event", "e"},
                      {"output", "o"},
                      {"field-separator", "x"},
                      {"repeat", "r"},
                      {"interval-print", "I"},
                      {"cpu", "C"},
                      {"cgroup", "G"},
                      {"pid", "p"},
                      {"tid", "t"},
                      {"metrics", "M"},
                      {"freq", "F"},
                      {"count", "c"},
                      {"mmap-pages", "m"},
                      {"uid", "u"},
                      {"call-graph", "-"},
                      {"delay", "-"}},
     .program_first = true,
     .runs_command = true},
};

constexpr CodeRunner kPerfKvmCommands[] = {renamed(kPerfRecord[0], "stat", kPerfRecord),
                                           renamed(kPerfRecord[0], "record", {})};
constexpr CodeRunner kPerfCommands[] = {
    renamed(kPerfRecord[0], "stat|trace", kPerfRecord),
    renamed(kPerfRecord[0], "record|ftrace", {}),
    {.name = "lock|sched|kmem|timechart|script|mem|c2c|kwork", .subcommands = kPerfRecord},
    {.name = "kvm", .subcommands = kPerfKvmCommands},
};

// `cmake -E` runs the command of chdir after the folder, and of env after its assignments, and of time.
constexpr CodeRunner kCmakeCommands[] = {
    {.name = "chdir", .program_first = true, .operands = 1, .runs_command = true},
    {.name = "env", .long_letters = {{"unset", "-"}}, .program_first = true, .runs_command = true},
    {.name = "time", .program_first = true, .runs_command = true},
};

// What `python3 -m` runs: timeit's statements, the script of pdb and of the profilers, doctest's files, and the
// commands that code, asyncio and pdb read from their input.
constexpr CodeRunner kPythonModules[] = {
    {.name = "timeit",
     .code_letters = "s",
     .code_options = {"setup"},
     .argument_letters = "nru",
     .long_letters = {{"number", "n"}, {"repeat", "r"}, {"unit", "u"}},
     .arguments_code = true},
    {.name = "pdb",
     .code_letters = "cm",
     .code_options = {"command"},
     .program_first = true,
     .reads_input = true,
     .input_always = true},
    {.name = "cProfile|profile",
     .code_letters = "m",
     .argument_letters = "os",
     .long_letters = {{"outfile", "o"}, {"sort", "s"}},
     .program_first = true},
    {.name = "trace",
     .code_options = {"module"},
     .argument_letters = "fC",
     .long_letters = {{"file", "f"}, {"coverdir", "C"}, {"ignore-module", "-"}, {"ignore-dir", "-"}},
     .program_first = true},
    {.name = "doctest", .argument_letters = "o", .long_letters = {{"option", "o"}}, .arguments_code = true},
    {.name = "code|asyncio", .reads_input = true, .input_always = true},
};

// `R CMD` runs the files that its tools are given: BATCH, INSTALL, build.
constexpr CodeRunner kRCommands[] = {{.name = "CMD", .arguments_code = true}};

// A program, and its arguments, that a runner of packages or tools runs: `pnpm dlx`, `uv run`, `go run`.
constexpr CodeRunner kRunsProgram[] = {{.name = "dlx|exec|x|run", .program_first = true, .runs_command = true}};
constexpr CodeRunner kToolCommands[] = {{.name = "tool", .subcommands = kRunsProgram}, kRunsProgram[0]};
// kubectl runs the command after the pod and its "--" in the pod, and reads its input into it with -i.
constexpr CodeRunner kKubectlCommands[] = {
    {.name = "exec|run|debug",
     .argument_letters = "cnf",
     .long_letters = {{"container", "c"}, {"namespace", "n"}, {"filename", "f"}, {"image", "-"}, {"target", "-"}},
     .program_first = true,
     .operands = 1,
     .runs_command = true,
     .exact_long = true}};
// go runs the program of -toolexec and -exec around what it builds, and `go run` its package.
constexpr CodeRunner kGoCommands[] = {{.name = "run",
                                       .code_options = {"toolexec", "exec"},
                                       .program_first = true,
                                       .runs_command = true,
                                       .single_dash = true},
                                      {.name = "build|test|install|vet|generate|list|get",
                                       .code_options = {"toolexec", "exec"},
                                       .permutes = true,
                                       .single_dash = true}};

// The shells, restricted ones among them.
constexpr const char* kShells =
    "sh|bash|zsh|dash|ksh|ksh93|mksh|lksh|pdksh|ash|hush|yash|fish|csh|tcsh|posh|rbash|rzsh|rksh|xonsh|elvish|nu|osh|"
    "ysh|pwsh|pwsh-preview";

constexpr CodeRunner kRunners[] = {
    // The module of "-m" is code too: it is a program that python runs.
    {.name = "(python|pypy)[0-9.]*",
     .code_letters = "cm",
     .argument_letters = "WX",
     .final_letters = "cm",
     .reads_input = true,
     .input_letters = "i",
     .module_letter = "m",
     .modules = kPythonModules},
    // perl's debugger reads its commands from the input; -n and -p open each file with `<>`, which runs "cmd|", and
    // -a and -F imply -n.
    // -M and -m load a module, and leave the program to come: from -e, a script or the input.
    {.name = "perl[0-9.]*",
     .code_letters = "eEMmd",
     .argument_letters = "I",
     .setting_letters = "Mm",
     .reads_input = true,
     .input_letters = "d",
     .loop_letters = "npaF"},
    // ruby's -x, -W and -T take a value in their own word alone.
    {.name = "ruby[0-9.]*",
     .code_letters = "er",
     .argument_letters = "ICEF",
     .optional_letters = "xWT",
     .reads_input = true},
    {.name = "node|nodejs|bun",
     .code_letters = "epr",
     .code_options = {"eval", "print", "require", "import", "loader", "experimental-loader"},
     .reads_input = true,
     .input_letters = "i",
     .input_options = {"interactive"}},
    // php runs the file of -f, loads the extension of -z, and takes settings, auto_prepend_file among them, from -d
    // and from the file of -c.
    {.name = "php[0-9.]*", .code_letters = "rRBEfzdc", .argument_letters = "t", .reads_input = true},
    // lua -l requires a module, and -i reads statements from the input after its script.
    {.name = "lua(jit)?[0-9.]*", .code_letters = "el", .reads_input = true, .input_letters = "i"},
    {.name = "Rscript|osascript", .code_letters = "e", .reads_input = true},
    // R runs the file of -f, the code of -e, the debugger of -d, and otherwise its input; what follows --args is the
    // program's.
    {.name = "R",
     .code_letters = "efd",
     .code_options = {"file", "debugger"},
     .argument_letters = "g",
     .long_letters = {{"gui", "g"}, {"args", "a"}},
     .final_letters = "a",
     .reads_input = true,
     .exact_long = true,
     .subcommands = kRCommands},
    // guile runs the script of -s and the code of -c, each followed by the program's arguments, loads -l, applies the
    // procedure of -e, and otherwise runs its first word, or its input.
    {.name = "guile[0-9.]*",
     .code_letters = "csle",
     .argument_letters = "xLC",
     .final_letters = "sc",
     .reads_input = true},
    {.name = "tclsh[0-9.]*|wish[0-9.]*|jimsh",
     .long_letters = {{"encoding", "-"}},
     .reads_input = true,
     .single_dash = true},
    {.name = "expect", .code_letters = "cf", .reads_input = true},
    // awk's program, or a file of it, comes first; -i and -l load code besides, and -W takes gawk's long options, such
    // as source=, and mawk's exec.
    {.name = "[gmn]?awk|original-awk",
     .code_letters = "efEilW",
     .code_options = {"source"},
     .argument_letters = "vF",
     .setting_letters = "W",
     .long_letters =
         {{"file", "f"}, {"assign", "v"}, {"field-separator", "F"}, {"include", "i"}, {"exec", "E"}, {"load", "l"}},
     .program_first = true},
    // GNU sed reads options among its files, and its script runs commands ("e", "s///e") and writes files ("w").
    {.name = "g?sed",
     .code_letters = "ef",
     .code_options = {"expression"},
     .argument_letters = "l",
     .long_letters = {{"file", "f"}, {"line-length", "l"}},
     .program_first = true,
     .permutes = true},
    {.name = "env",
     .code_letters = "S",
     .code_options = {"split-string"},
     .argument_letters = "uC",
     .long_letters = {{"unset", "u"}, {"chdir", "C"}},
     .program_first = true,
     .runs_command = true},
    // Without -c, su runs a shell, and script runs one too; either reads its commands from the input. su hands the
    // words after its "--" to that shell, whose -c takes code, and `runuser -u` runs the program after its "--".
    {.name = "su|runuser",
     .code_letters = "cs",
     .code_options = {"command", "session-command"},
     .argument_letters = "gGwu",
     .long_letters =
         {{"shell", "s"}, {"group", "g"}, {"supp-group", "G"}, {"whitelist-environment", "w"}, {"user", "u"}},
     .permutes = true,
     .reads_input = true,
     .input_always = true,
     .shell_after_dashes = true,
     .command_letters = "u"},
    {.name = "capsh", .code_options = {"shell"}, .shell_after_dashes = true},
    {.name = "git",
     .code_letters = "c",
     .code_options = {"config-env"},
     .argument_letters = "C",
     .subcommands = kGitCommands},
    {.name = "flock",
     .code_letters = "c",
     .code_options = {"command"},
     .argument_letters = "wE",
     .long_letters = {{"timeout", "w"}, {"wait", "w"}, {"conflict-exit-code", "E"}},
     .program_first = true,
     .operands = 1,
     .runs_command = true},
    {.name = "script",
     .code_letters = "c",
     .code_options = {"command"},
     .argument_letters = "BEImOT",
     .long_letters = {{"log-io", "B"},
                      {"echo", "E"},
                      {"log-in", "I"},
                      {"logging-format", "m"},
                      {"log-out", "O"},
                      {"log-timing", "T"}},
     .permutes = true,
     .reads_input = true,
     .input_always = true},
    // Vim runs Ex commands from -c, --cmd, +, the files of -S, -u, -U and -s, and what it reads when its input is no
    // terminal.
    // editor and sensible-editor are whichever editor the system chose, vim as often as not.
    {.name = "n?vim?|g?view|ex|gvim|rvim|r?view|vimdiff|editor|sensible-editor",
     .code_letters = "cSuUs",
     .code_options = {"cmd"},
     .argument_letters = "qrtTiwW",
     .permutes = true,
     .reads_input = true,
     .input_always = true,
     .plus_code = true},
    {.name = "emacs|emacsclient",
     .code_letters = "lfx",
     .code_options = {"eval", "execute", "load", "funcall", "script"},
     .argument_letters = "L",
     .long_letters = {{"directory", "L"}, {"chdir", "-"}, {"init-directory", "-"}},
     .permutes = true,
     .single_dash = true},
    // nano runs its spell checker, and the commands that an rc file names.
    {.name = "r?nano",
     .code_letters = "sf",
     .code_options = {"speller", "rcfile"},
     .argument_letters = "TYorXQJ",
     .long_letters = {{"tabsize", "T"},
                      {"syntax", "Y"},
                      {"operatingdir", "o"},
                      {"fill", "r"},
                      {"wordchars", "X"},
                      {"quotestr", "Q"},
                      {"guidestripe", "J"}},
     .permutes = true},
    // ed reads its commands from its input, and runs a file whose name begins with "!".
    {.name = "r?ed",
     .argument_letters = "p",
     .long_letters = {{"prompt", "p"}},
     .program_first = true,
     .reads_input = true,
     .input_always = true},
    // The debuggers load a program, the first word that is no option or that of -e or -f, and start it at "run".
    {.name = "gdb",
     .code_letters = "e",
     .code_options = {"ex", "iex", "eval-command", "init-eval-command", "x", "command", "ix", "init-command"},
     .argument_letters = "bcDlpsdA",
     .long_letters = {{"core", "c"},
                      {"pid", "p"},
                      {"exec", "e"},
                      {"directory", "d"},
                      {"se", "e"},
                      {"symbols", "s"},
                      {"cd", "-"},
                      {"tty", "-"},
                      {"data-directory", "D"},
                      {"interpreter", "-"},
                      {"args", "A"}},
     .program_letters = "A",
     .program_first = true,
     .code_keeps_program = true,
     .permutes = true,
     .runs_command = true,
     .reads_input = true,
     .input_always = true,
     .single_dash = true},
    {.name = "lldb",
     .code_letters = "oOkKsSf",
     .code_options = {"one-line", "one-line-before-file", "one-line-on-crash", "source", "source-before-file",
                      "source-on-crash"},
     .argument_letters = "acnp",
     .long_letters = {{"arch", "a"}, {"core", "c"}, {"file", "f"}, {"attach-name", "n"}, {"attach-pid", "p"}},
     .program_first = true,
     .code_keeps_program = true,
     .permutes = true,
     .runs_command = true,
     .reads_input = true,
     .input_always = true},
    // The words after the database are SQL, whose dot commands run programs (.shell, .system).
    {.name = "sqlite3?",
     .code_options = {"cmd", "init", "A"},
     .long_letters = {{"separator", "-"},
                      {"newline", "-"},
                      {"nullvalue", "-"},
                      {"mmap", "-"},
                      {"vfs", "-"},
                      {"maxsize", "-"},
                      {"nonce", "-"}},
     .operands = 1,
     .reads_input = true,
     .single_dash = true,
     .exact_long = true,
     .arguments_code = true},
    // make expands "$(shell ...)" in a variable given on its command line, and in a target that is one.
    {.name = "g?make",
     .code_letters = "fE",
     .code_options = {"eval"},
     .argument_letters = "CIWo",
     .long_letters = {{"file", "f"},
                      {"makefile", "f"},
                      {"directory", "C"},
                      {"include-dir", "I"},
                      {"what-if", "W"},
                      {"new-file", "W"},
                      {"assume-new", "W"},
                      {"old-file", "o"},
                      {"assume-old", "o"}},
     .permutes = true,
     .arguments_code = true,
     .environment_code = true},
    // cmake runs the compilers and launchers that its cache variables and its environment name, the scripts of -P,
    // -C and --toolchain, the commands of `-E chdir`, `env` and `time`, and hands what follows the "--" of --build
    // to make or ninja, and the target of --target too, which make takes for an assignment if it is one.
    {.name = "cmake",
     .code_letters = "DPCE",
     .code_options = {"toolchain", "target"},
     .argument_letters = "SBGTAUj",
     .long_letters = {{"build", "-"},
                      {"install", "-"},
                      {"open", "-"},
                      {"preset", "-"},
                      {"install-prefix", "-"},
                      {"config", "-"},
                      {"parallel", "j"},
                      {"prefix", "-"},
                      {"component", "-"}},
     .final_letters = "E",
     .permutes = true,
     .environment_code = true,
     .passes_dashes = true,
     .module_letter = "E",
     .modules = kCmakeCommands},
    // The compilers run the program of -wrapper, load the plugin of -fplugin, take commands from the specs of -specs,
    // look for the programs that they run in the folder of -B, and hand the linker the option of -Xlinker, such as
    // -plugin.
    {.name = "gcc|g\\+\\+|cc|c\\+\\+|c89|c99|clang|clang\\+\\+|cpp|gfortran|gccgo",
     .code_letters = "B",
     .code_options = {"wrapper", "fplugin", "specs", "Xlinker"},
     .argument_letters = "oIDULlx",
     .long_letters = {{"include", "-"}, {"isystem", "-"}, {"MF", "-"}, {"MT", "-"}, {"MQ", "-"}},
     .permutes = true,
     .single_dash = true},
    {.name = "diff3|sdiff",
     .code_options = {"diff-program"},
     .argument_letters = "Lwo",
     .long_letters = {{"label", "L"}, {"width", "w"}, {"output", "o"}},
     .permutes = true},
    {.name = "g?tar",
     .code_letters = "IF",
     .code_options = {"to-command", "use-compress-program", "checkpoint-action", "info-script", "new-volume-script",
                      "rsh-command", "rmt-command"},
     .argument_letters = "fCbgKLNTVXH",
     .long_letters = {{"file", "f"},
                      {"directory", "C"},
                      {"blocking-factor", "b"},
                      {"listed-incremental", "g"},
                      {"starting-file", "K"},
                      {"tape-length", "L"},
                      {"newer", "N"},
                      {"after-date", "N"},
                      {"files-from", "T"},
                      {"label", "V"},
                      {"exclude-from", "X"},
                      {"format", "H"},
                      {"exclude", "-"},
                      {"transform", "-"},
                      {"owner", "-"},
                      {"group", "-"},
                      {"mode", "-"},
                      {"mtime", "-"},
                      {"strip-components", "-"}},
     .permutes = true},
    {.name = "zip",
     .code_options = {"TT", "unzip-command"},
     .argument_letters = "bnt",
     .long_letters = {{"temp-path", "b"}, {"suffixes", "n"}, {"from-date", "t"}},
     .permutes = true,
     .single_dash = true},
    {.name = "sort",
     .code_options = {"compress-program"},
     .argument_letters = "kotST",
     .long_letters = {{"key", "k"},
                      {"output", "o"},
                      {"field-separator", "t"},
                      {"buffer-size", "S"},
                      {"temporary-directory", "T"},
                      {"files0-from", "-"},
                      {"parallel", "-"},
                      {"batch-size", "-"},
                      {"random-source", "-"}},
     .permutes = true},
    {.name = "split",
     .code_options = {"filter"},
     .argument_letters = "abClnt",
     .long_letters = {{"suffix-length", "a"},
                      {"bytes", "b"},
                      {"line-bytes", "C"},
                      {"lines", "l"},
                      {"number", "n"},
                      {"separator", "t"},
                      {"additional-suffix", "-"}},
     .permutes = true},
    {.name = "install",
     .code_options = {"strip-program"},
     .argument_letters = "gmoStT",
     .long_letters = {{"group", "g"}, {"mode", "m"}, {"owner", "o"}, {"suffix", "S"}, {"target-directory", "t"}},
     .permutes = true},
    {.name = "rsync",
     .code_letters = "e",
     .code_options = {"rsh", "rsync-path"},
     .argument_letters = "fBT",
     .long_letters = {{"filter", "f"},       {"block-size", "B"},   {"temp-dir", "T"},     {"exclude", "-"},
                      {"include", "-"},      {"exclude-from", "-"}, {"include-from", "-"}, {"files-from", "-"},
                      {"log-file", "-"},     {"chmod", "-"},        {"chown", "-"},        {"link-dest", "-"},
                      {"compare-dest", "-"}, {"backup-dir", "-"},   {"partial-dir", "-"},  {"timeout", "-"},
                      {"port", "-"},         {"bwlimit", "-"},      {"max-size", "-"},     {"min-size", "-"}},
     .permutes = true},
    // -o takes the options of ssh, of which ProxyCommand and LocalCommand run commands; sftp reads its commands,
    // whose "!" runs one, from its input or the file of -b.
    {.name = "scp", .code_letters = "SoFD", .argument_letters = "cilPJX", .permutes = true},
    {.name = "sftp",
     .code_letters = "SoFDsb",
     .argument_letters = "BcilPRJX",
     .permutes = true,
     .reads_input = true,
     .input_always = true},
    {.name = "npm", .permutes = true, .subcommands = kNpmCommands},
    {.name = "npx",
     .code_letters = "c",
     .code_options = {"call"},
     .argument_letters = "p",
     .long_letters = {{"package", "p"}},
     .program_first = true,
     .runs_command = true},
    renamed(kCompose[0], "docker-compose|podman-compose", kComposeCommands),
    // docker's own options come before the command.
    {.name = "docker|podman",
     .argument_letters = "cHl",
     .long_letters = {{"config", "-"},
                      {"context", "c"},
                      {"host", "H"},
                      {"log-level", "l"},
                      {"tlscacert", "-"},
                      {"tlscert", "-"},
                      {"tlskey", "-"}},
     .exact_long = true,
     .subcommands = kDockerCommands},
    // Prefixes, which run the command that follows their options.
    {.name = "timeout",
     .argument_letters = "sk",
     .long_letters = {{"signal", "s"}, {"kill-after", "k"}},
     .program_first = true,
     .operands = 1,
     .runs_command = true},
    {.name = "taskset", .program_first = true, .operands = 1, .runs_command = true},
    // chroot has long options alone, which the letters only name here.
    {.name = "chroot",
     .argument_letters = "UG",
     .long_letters = {{"userspec", "U"}, {"groups", "G"}},
     .program_first = true,
     .operands = 1,
     .runs_command = true},
    // setarch is installed under the names of the architectures too.
    {.name = "nohup|setsid|busybox|linux32|linux64|uname26|x86_64|i386|i686",
     .program_first = true,
     .runs_command = true},
    {.name = "setarch", .program_first = true, .operands = 1, .runs_command = true},
    {.name = "nsenter",
     .argument_letters = "tSG",
     .long_letters = {{"target", "t"}, {"setuid", "S"}, {"setgid", "G"}},
     .optional_letters = "muinpUCTrw",
     .program_first = true,
     .runs_command = true},
    {.name = "choom",
     .argument_letters = "pn",
     .long_letters = {{"pid", "p"}, {"adjust", "n"}},
     .program_first = true,
     .runs_command = true},
    {.name = "ssh-agent", .argument_letters = "aEPtO", .program_first = true, .runs_command = true},
    {.name = "perf", .subcommands = kPerfCommands},
    // util-linux's and systemd's wrappers. prlimit's limits stand in their own word: "-n100", "--nofile=100".
    {.name = "setpriv",
     .long_letters = {{"reuid", "-"},
                      {"regid", "-"},
                      {"groups", "-"},
                      {"inh-caps", "-"},
                      {"ambient-caps", "-"},
                      {"bounding-set", "-"},
                      {"securebits", "-"},
                      {"pdeathsig", "-"},
                      {"ptracer", "-"},
                      {"selinux-label", "-"},
                      {"apparmor-profile", "-"},
                      {"landlock-access", "-"},
                      {"landlock-rule", "-"},
                      {"seccomp-filter", "-"}},
     .program_first = true,
     .runs_command = true},
    {.name = "prlimit",
     .argument_letters = "po",
     .long_letters = {{"pid", "p"}, {"output", "o"}},
     .optional_letters = "cdefilmnqrstuvxy",
     .program_first = true,
     .runs_command = true},
    {.name = "systemd-cat",
     .argument_letters = "tp",
     .long_letters =
         {{"identifier", "t"}, {"priority", "p"}, {"stderr-priority", "-"}, {"level-prefix", "-"}, {"namespace", "-"}},
     .program_first = true,
     .runs_command = true},
    {.name = "systemd-inhibit",
     .long_letters = {{"what", "-"}, {"who", "-"}, {"why", "-"}, {"mode", "-"}},
     .program_first = true,
     .runs_command = true},
    // ccache runs the compiler that it is given, and the prefix_command that a setting of -o names.
    {.name = "ccache",
     .code_letters = "o",
     .code_options = {"set-config"},
     .argument_letters = "dkMFX",
     .long_letters = {{"dir", "d"}, {"get-config", "k"}, {"max-size", "M"}, {"max-files", "F"}, {"recompress", "X"}},
     .program_first = true,
     .runs_command = true},
    // socat runs the command of an EXEC: or SYSTEM: address.
    {.name = "socat", .argument_letters = "btTLW", .permutes = true, .arguments_code = true},
    // ninja runs the commands of the build file of -f.
    {.name = "ninja|samu", .code_letters = "f", .argument_letters = "Cjkldtw"},
    // ip runs the commands of a batch file, which may be `netns exec` too. Each of its words is one option, which it
    // knows by any beginning of its name: "-json", "-br", "-fam inet", "-rc 1".
    {.name = "ip",
     .code_letters = "b",
     .argument_letters = "nfl",
     .long_letters = {{"batch", "b"}, {"netns", "n"}, {"family", "f"}, {"loops", "l"}, {"rcvbuf", "-"}},
     .single_dash = true,
     .whole_words = true,
     .subcommands = kIpCommands},
    // The shell's own prefixes; "command -v" and "-V" only name the program.
    {.name = "command", .argument_letters = "vV", .final_letters = "vV", .program_first = true, .runs_command = true},
    {.name = "exec", .argument_letters = "a", .program_first = true, .runs_command = true},
    {.name = "nice",
     .argument_letters = "n",
     .long_letters = {{"adjustment", "n"}},
     .program_first = true,
     .runs_command = true},
    {.name = "ionice",
     .argument_letters = "cnp",
     .long_letters = {{"class", "c"}, {"classdata", "n"}, {"pid", "p"}},
     .program_first = true,
     .runs_command = true},
    {.name = "stdbuf",
     .argument_letters = "ioe",
     .long_letters = {{"input", "i"}, {"output", "o"}, {"error", "e"}},
     .program_first = true,
     .runs_command = true},
    {.name = "time",
     .argument_letters = "fo",
     .long_letters = {{"format", "f"}, {"output", "o"}},
     .program_first = true,
     .runs_command = true},
    {.name = "sudo",
     .argument_letters = "uUgpChDrtTR",
     .long_letters = {{"user", "u"},
                      {"other-user", "U"},
                      {"group", "g"},
                      {"prompt", "p"},
                      {"close-from", "C"},
                      {"host", "h"},
                      {"chdir", "D"},
                      {"role", "r"},
                      {"type", "t"},
                      {"command-timeout", "T"},
                      {"chroot", "R"}},
     .program_first = true,
     .runs_command = true,
     .reads_input = true},  // sudo -s and sudo -i run a shell, which reads its input
    {.name = "doas", .argument_letters = "uC", .program_first = true, .runs_command = true, .reads_input = true},
    {.name = "xargs",
     .argument_letters = "adEILnPs",
     .long_letters = {{"arg-file", "a"},
                      {"delimiter", "d"},
                      {"max-args", "n"},
                      {"max-procs", "P"},
                      {"max-chars", "s"},
                      {"max-lines", "L"}},
     .program_first = true,
     .runs_command = true},
    // Tracers, sandboxes and schedulers, which run the command after their options. strace pipes its log into the
    // command of "-o |cmd"; fakeroot loads the library of -l, and dbus-run-session runs the daemon that it names.
    {.name = "strace",
     .code_letters = "o",
     .code_options = {"output"},
     .argument_letters = "abeEIOpPsSuUX",
     .long_letters = {{"attach", "p"}, {"trace-path", "P"}, {"user", "u"}, {"env", "E"}, {"string-limit", "s"}},
     .program_first = true,
     .code_keeps_program = true,
     .runs_command = true,
     .environment_letters = "E"},
    {.name = "ltrace", .argument_letters = "aAeFlnopsuwxD", .program_first = true, .runs_command = true},
    {.name = "valgrind",
     .code_options = {"db-command"},
     .program_first = true,
     .code_keeps_program = true,
     .runs_command = true},
    // unshare's and nsenter's namespaces take a file in their own word alone: "-m/run/ns".
    {.name = "unshare",
     .argument_letters = "SGRw",
     .long_letters = {{"setuid", "S"},
                      {"setgid", "G"},
                      {"root", "R"},
                      {"wd", "w"},
                      {"propagation", "-"},
                      {"setgroups", "-"},
                      {"map-user", "-"},
                      {"map-users", "-"},
                      {"map-group", "-"},
                      {"map-groups", "-"},
                      {"monotonic", "-"},
                      {"boottime", "-"}},
     .optional_letters = "muinpUCT",
     .program_first = true,
     .runs_command = true},
    {.name = "fakeroot",
     .code_letters = "l",
     .code_options = {"lib", "faked"},
     .argument_letters = "sib",
     .program_first = true,
     .code_keeps_program = true,
     .runs_command = true},
    {.name = "chrt",
     .argument_letters = "TPD",
     .long_letters = {{"sched-runtime", "T"}, {"sched-period", "P"}, {"sched-deadline", "D"}},
     .program_first = true,
     .operands = 1,
     .runs_command = true},
    {.name = "pkexec", .long_letters = {{"user", "u"}}, .program_first = true, .runs_command = true},
    {.name = "dbus-run-session",
     .code_options = {"dbus-daemon"},
     .program_first = true,
     .code_keeps_program = true,
     .runs_command = true},
    {.name = "numactl",
     .argument_letters = "iNmCp",
     .long_letters =
         {{"interleave", "i"}, {"cpunodebind", "N"}, {"membind", "m"}, {"physcpubind", "C"}, {"preferred", "p"}},
     .program_first = true,
     .runs_command = true},
    {.name = "xvfb-run",
     .argument_letters = "efnpsw",
     .long_letters = {{"error-file", "e"},
                      {"auth-file", "f"},
                      {"server-num", "n"},
                      {"xauth-protocol", "p"},
                      {"server-args", "s"},
                      {"wait", "w"}},
     .program_first = true,
     .runs_command = true},
    {.name = "entr|unbuffer", .program_first = true, .runs_command = true},
    // GNU parallel runs each line that it reads as a command when it is given none, and its command's words through a
    // shell. A property of systemd-run may be a command too: ExecStartPre=, and so may that of its socket.
    {.name = "parallel",
     .argument_letters = "jSadEINLPsC",
     .long_letters = {{"jobs", "j"},      {"sshlogin", "S"},  {"arg-file", "a"}, {"delimiter", "d"}, {"max-args", "n"},
                      {"max-lines", "L"}, {"max-chars", "s"}, {"colsep", "C"},   {"timeout", "-"},   {"delay", "-"},
                      {"joblog", "-"},    {"results", "-"},   {"workdir", "-"},  {"wd", "-"},        {"env", "-"},
                      {"tmpdir", "-"},    {"basefile", "-"},  {"return", "-"},   {"retries", "-"},   {"halt", "-"},
                      {"load", "-"},      {"memfree", "-"}},
     .program_first = true,
     .runs_command = true,
     .reads_input = true},
    {.name = "systemd-run",
     .code_letters = "p",
     .code_options = {"socket-property"},
     .argument_letters = "uEMH",
     .long_letters = {{"property", "p"},
                      {"unit", "u"},
                      {"setenv", "E"},
                      {"machine", "M"},
                      {"host", "H"},
                      {"description", "-"},
                      {"slice", "-"},
                      {"uid", "-"},
                      {"gid", "-"},
                      {"working-directory", "-"},
                      {"on-calendar", "-"},
                      {"on-active", "-"},
                      {"on-boot", "-"},
                      {"on-startup", "-"},
                      {"on-unit-active", "-"},
                      {"on-unit-inactive", "-"},
                      {"nice", "-"},
                      {"service-type", "-"},
                      {"timer-property", "-"},
                      {"path-property", "-"}},
     .program_first = true,
     .code_keeps_program = true,
     .runs_command = true,
     .environment_letters = "E"},
    // sg runs its words after the group through sh -c.
    {.name = "sg", .code_letters = "c", .operands = 1, .arguments_code = true},
    // at and batch run the commands that they read, or the file of -f; crontab installs a file of them, or its input.
    {.name = "at|batch",
     .code_letters = "f",
     .argument_letters = "qt",
     .permutes = true,
     .reads_input = true,
     .input_always = true},
    {.name = "crontab", .argument_letters = "u", .reads_input = true},
    // netcat runs the program of -e, and of -c through sh.
    {.name = "nc|ncat|netcat|nc\\.traditional|nc\\.openbsd",
     .code_letters = "ec",
     .code_options = {"exec", "sh-exec", "lua-exec"},
     .argument_letters = "psiwoqxXIO",
     .permutes = true},
    // man runs the pager of -P and the browser of --html, and a file of -C may define either.
    {.name = "man",
     .code_letters = "PC",
     .code_options = {"pager", "html", "config-file"},
     .argument_letters = "MSsLmeRpEr",
     .long_letters = {{"manpath", "M"},
                      {"sections", "S"},
                      {"locale", "L"},
                      {"systems", "m"},
                      {"extension", "e"},
                      {"recode", "R"},
                      {"preprocessor", "p"},
                      {"encoding", "E"},
                      {"prompt", "r"}},
     .permutes = true},
    // wget runs wgetrc commands from -e and the file of --config, and the program of --use-askpass.
    {.name = "wget",
     .code_letters = "e",
     .code_options = {"use-askpass", "execute", "config"},
     .argument_letters = "oaiBOtTwQPUlARDXI",
     .long_letters = {{"output-file", "o"},
                      {"append-output", "a"},
                      {"input-file", "i"},
                      {"base", "B"},
                      {"output-document", "O"},
                      {"tries", "t"},
                      {"timeout", "T"},
                      {"wait", "w"},
                      {"quota", "Q"},
                      {"directory-prefix", "P"},
                      {"user-agent", "U"},
                      {"level", "l"},
                      {"accept", "A"},
                      {"reject", "R"},
                      {"domains", "D"},
                      {"header", "-"},
                      {"user", "-"},
                      {"password", "-"},
                      {"post-data", "-"},
                      {"post-file", "-"},
                      {"method", "-"},
                      {"body-data", "-"},
                      {"body-file", "-"},
                      {"load-cookies", "-"},
                      {"save-cookies", "-"},
                      {"limit-rate", "-"},
                      {"referer", "-"}},
     .permutes = true},
    // ripgrep runs the preprocessor of --pre on each file, and fd the command of -x and -X.
    {.name = "rg",
     .code_options = {"pre"},
     .argument_letters = "efgmABCEMtTjr",
     .long_letters = {{"regexp", "e"},
                      {"file", "f"},
                      {"glob", "g"},
                      {"max-count", "m"},
                      {"after-context", "A"},
                      {"before-context", "B"},
                      {"context", "C"},
                      {"type", "t"},
                      {"type-not", "T"},
                      {"replace", "r"},
                      {"pre-glob", "-"}},
     .permutes = true},
    {.name = "fd|fdfind",
     .code_letters = "xX",
     .code_options = {"exec", "exec-batch"},
     .argument_letters = "edtEjScS",
     .long_letters =
         {{"extension", "e"}, {"max-depth", "d"}, {"type", "t"}, {"exclude", "E"}, {"threads", "j"}, {"size", "S"}},
     .permutes = true},
    // Programs whose words are their own subcommands: the runners among them run a program.
    {.name = "gh|helm|cargo|terraform|systemctl|journalctl|rustup|pnpm|yarn|uv|poetry|pipx|pdm|hatch|rye",
     .permutes = true,
     .subcommands = kToolCommands,
     .own_words = true},
    {.name = "kubectl|oc",
     .argument_letters = "n",
     .long_letters = {{"namespace", "n"}, {"context", "-"}, {"cluster", "-"}, {"kubeconfig", "-"}},
     .permutes = true,
     .exact_long = true,
     .subcommands = kKubectlCommands,
     .own_words = true},
    {.name = "go", .subcommands = kGoCommands, .own_words = true},
    {.name = "bunx|uvx|pnpx", .program_first = true, .runs_command = true},
    // apt runs the commands of its settings (APT::Update::Pre-Invoke), and dpkg the scripts of the packages it
    // installs.
    {.name = "apt-get|apt",
     .code_letters = "oc",
     .code_options = {"option", "config-file"},
     .permutes = true,
     .own_words = true},
    {.name = "dpkg", .code_letters = "i", .code_options = {"install", "unpack"}, .permutes = true},
    // curl takes its options, which may write any file, from the file of -K, or its input.
    {.name = "curl", .code_letters = "K", .code_options = {"config"}, .permutes = true},
    // m4's syscmd, dc's "!", gnuplot's system, and the "\!" of psql and mysql run commands, from their files, the
    // code of their options or their input.
    {.name = "g?m4", .code_letters = "D", .argument_letters = "I", .reads_input = true, .arguments_code = true},
    {.name = "dc",
     .code_letters = "ef",
     .code_options = {"expression", "file"},
     .reads_input = true,
     .arguments_code = true},
    {.name = "gnuplot", .code_letters = "e", .reads_input = true, .arguments_code = true},
    {.name = "psql",
     .code_letters = "cf",
     .code_options = {"command", "file"},
     .argument_letters = "hpUdo",
     .long_letters = {{"host", "h"}, {"port", "p"}, {"username", "U"}, {"dbname", "d"}, {"output", "o"}},
     .permutes = true,
     .reads_input = true,
     .input_always = true},
    {.name = "mysql|mariadb",
     .code_letters = "e",
     .code_options = {"execute"},
     .argument_letters = "hPuD",
     .long_letters = {{"host", "h"}, {"port", "P"}, {"user", "u"}, {"database", "D"}},
     .permutes = true,
     .reads_input = true,
     .input_always = true},
    // ssh runs what it reads as the remote shell's commands when it is given none.
    {.name = "ssh|slogin", .argument_letters = "bcDEeFIiJLlmOopQRSWw", .operands = 1, .reads_input = true},
    // bash and zsh read files of code named in these.
    {.name = kShells,
     .code_options = {"rcfile", "init-file"},
     .argument_letters = "oO",
     .reads_input = true,
     .plus_options = true},
};

// Variables that a shell, git, a pager's caller, an interpreter or the dynamic loader runs or loads code from.
bool isRunVariable(std::string_view name) {
  return IsOneOf(
      name,
      {"BASH_ENV", "ENV", "PROMPT_COMMAND", "PS0", "PS1", "PS2", "PS3", "PS4", "SHELL", "PATH", "ZDOTDIR", "FCEDIT",
       "GIT_SSH", "GIT_SSH_COMMAND", "GIT_EXTERNAL_DIFF", "GIT_PAGER", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR",
       "GIT_ASKPASS", "GIT_PROXY_COMMAND", "GIT_EXEC_PATH", "GIT_TEMPLATE_DIR", "GIT_CONFIG", "PAGER", "MANPAGER",
       "EDITOR", "VISUAL", "BROWSER", "SUDO_ASKPASS", "SSH_ASKPASS", "LESS", "LESSOPEN", "LESSCLOSE", "EXINIT",
       "VIMINIT", "MAKEFLAGS", "GNUMAKEFLAGS", "MFLAGS", "MAKEFILES", "TAR_OPTIONS", "RSYNC_RSH", "RSYNC_CONNECT_PROG",
       "CVS_RSH", "PYTHONSTARTUP", "PYTHONPATH", "PYTHONHOME", "PYTHONBREAKPOINT", "PERL5OPT", "PERL5LIB", "PERLLIB",
       "PERL5DB", "RUBYOPT", "RUBYLIB", "NODE_OPTIONS", "NODE_PATH", "GCONV_PATH", "JAVA_TOOL_OPTIONS",
       "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS", "EMACSLOADPATH", "GIT_ALLOW_PROTOCOL",
       // bash evaluates what is assigned to these as arithmetic, which runs the "$( )" of a subscript.
       "OPTIND", "RANDOM", "SRANDOM", "HISTCMD",
       // The compilers and tools that build systems and configure scripts run, and their flags,
       // which may name a plugin or a wrapper.
       "CC", "CXX", "CPP", "FC", "F77", "LD", "AR", "AS", "NM", "RANLIB", "STRIP", "OBJCOPY", "OBJDUMP", "CFLAGS",
       "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "FFLAGS", "COMPILER_PATH", "GCC_EXEC_PREFIX",
       // What cargo, rustc and go run or are told to run, and the editor and credential commands of kubectl.
       "RUSTC", "RUSTC_WRAPPER", "RUSTC_WORKSPACE_WRAPPER", "RUSTDOC", "RUSTFLAGS", "RUSTDOCFLAGS", "GOFLAGS", "GOROOT",
       "GOTOOLCHAIN", "GOENV", "KUBE_EDITOR", "KUBECONFIG"});
}

// The patterns of the runners of each table, kRunners and the subcommands and modules within it, compiled once: a step
// may hold thousands of commands, each with a subcommand that a table is searched for.
const std::vector<Regex>& patternsOf(std::span<const CodeRunner> table) {
  static const std::unordered_map<const CodeRunner*, std::vector<Regex>> patterns = [] {
    std::unordered_map<const CodeRunner*, std::vector<Regex>> compiled;
    std::vector<std::span<const CodeRunner>> tables = {kRunners};
    while (!tables.empty()) {
      const std::span<const CodeRunner> each = tables.back();
      tables.pop_back();
      // `docker container` has docker's subcommands, itself among them.
      if (each.empty() || compiled.contains(each.data())) continue;
      std::vector<Regex>& table_patterns = compiled[each.data()];
      for (const CodeRunner& runner : each) {
        table_patterns.emplace_back(fmt::format("^(?:{})$", runner.name));
        tables.push_back(runner.subcommands);
        tables.push_back(runner.modules);
      }
    }
    return compiled;
  }();
  return patterns.at(table.data());
}

}  // namespace

const CodeRunner* RunnerNamed(std::string_view base, std::span<const CodeRunner> runners) {
  if (runners.empty()) return nullptr;
  const std::vector<Regex>& patterns = patternsOf(runners);
  for (size_t i = 0; i < runners.size(); ++i) {
    if (patterns[i].Matches(base)) return &runners[i];
  }
  return nullptr;
}

const CodeRunner* RunnerNamed(std::string_view base) { return RunnerNamed(base, kRunners); }

const CodeRunner* InstalledRunnerNamed(std::string_view base) {
  const CodeRunner* runner = RunnerNamed(base);
  return runner ? runner : RunnerNamed(FamilyName(base));
}

std::string FamilyName(std::string_view base) {
  // A target such as x86_64-linux-gnu or arm-linux-gnueabihf before or after the name, then an alternative's variant
  // (vim.basic, nc.openbsd; not a script's extension), then a version, a debugging or a static build after a dash
  // (gcc-12, python3.11-dbg, bash-static).
  static const Regex target_before(R"(^[a-z0-9_]+(?:-[a-z0-9_]+)?-linux-gnu[a-z0-9_]*-)"),
      target_after(R"(-[a-z0-9_]+(?:-[a-z0-9_]+)?-linux-gnu[a-z0-9_]*$)"), variant(R"(\.(?:[A-Za-z][A-Za-z0-9_]*)$)"),
      script(R"(\.(?:sh|bash|py|pl|rb|js|mjs|cjs|ts|php|lua|tcl|awk|sed)$)"),
      version(R"(-(?:[0-9][0-9.]*|dbg|static)$)");
  std::string name = target_after.ReplaceAll(target_before.ReplaceAll(base, ""), "");
  if (!script.Matches(name)) name = variant.ReplaceAll(name, "");
  return version.ReplaceAll(name, "");
}

bool IsShell(std::string_view base) {
  static const Regex shells(fmt::format("^(?:{})[0-9.]*$", kShells));
  return shells.Matches(base) || shells.Matches(FamilyName(base));
}

namespace {

bool isEnvironmentLetter(const CodeRunner& runner, std::string_view letter) {
  return letter != "-" && Contains(runner.environment_letters, letter);
}

std::optional<Option> longOptionOf(const CodeRunner& runner, std::string_view word) {
  const std::string_view bare = TrimPrefix(TrimPrefix(word, "-"), "-");
  const std::string dashes(word.size() - bare.size(), '-');
  const auto [name, value, has_value] = Cut(bare, "=");
  if (std::ranges::find(runner.code_options, name) != runner.code_options.end()) {
    return Option{.takes_code = !has_value, .code_name = dashes + std::string(name)};
  }
  if (std::ranges::find(runner.input_options, name) != runner.input_options.end()) return Option{.reads_input = true};
  for (const auto& [long_name, letter] : runner.long_letters) {
    // getopt takes an abbreviation of a long option, as long as it is not ambiguous. A program of whole words knows a
    // single letter as its own option: ip's "-r" is no "-rcvbuf".
    if (name.empty() || (runner.whole_words && name.size() < 2)) continue;
    if (!(runner.exact_long ? long_name == name : long_name.starts_with(name))) continue;
    if (Contains(runner.code_letters, letter)) {
      return Option{.takes_code = !has_value, .code_name = dashes + std::string(long_name), .letter = letter};
    }
    return Option{.takes_argument = !has_value, .letter = letter, .environment = isEnvironmentLetter(runner, letter)};
  }
  return std::nullopt;
}

}  // namespace

Option OptionOf(const CodeRunner& runner, std::string_view word) {
  if (word.starts_with("--") || runner.single_dash) {
    if (std::optional<Option> option = longOptionOf(runner, word)) return *option;
    if (word.starts_with("--")) return {};
  }
  Option option;
  // ip's "-json" is no "-j" and "-s" and the others, and takes no argument, as no word that the table lacks does.
  if (runner.whole_words && word.size() > 2) return {};
  for (size_t i = 1; i < word.size(); ++i) {
    const std::string_view letter = word.substr(i, 1);
    // "-pe" of node is two options that take code, which the next word is.
    const bool rest_is_argument = word.find_first_not_of(runner.code_letters, i + 1) != word.npos;
    // The first of the loop letters names the loop: "-lane" is perl -n.
    if (Contains(runner.loop_letters, letter) &&
        (option.loop_letter.empty() ||
         runner.loop_letters.find(letter) < runner.loop_letters.find(option.loop_letter))) {
      option.loop_letter = letter;
    }
    // perl's "-d" starts the debugger, also before other switches ("-de0", "-dw"), and "-d:Trace" or "-d=Trace" loads
    // a module as one.
    const bool names_module = i + 1 < word.size() && (word[i + 1] == ':' || word[i + 1] == '=');
    if (Contains(runner.input_letters, letter) && !(Contains(runner.code_letters, letter) && names_module)) {
      option.reads_input = true;
    } else if (Contains(runner.code_letters, letter)) {
      option.takes_code = !rest_is_argument;
      option.code_name = fmt::format("-{}", letter);
      option.letter = letter;
      option.setting = Contains(runner.setting_letters, letter);
      return option;
    } else if (Contains(runner.argument_letters, letter)) {
      option.takes_argument = !rest_is_argument;
      option.letter = letter;
      option.environment = isEnvironmentLetter(runner, letter);
      return option;
    } else if (Contains(runner.optional_letters, letter)) {
      return option;  // "-m/proc/1/ns/mnt": the rest is a file
    }
  }
  return option;
}

bool TakesDataAlone(std::string_view base) {
  return IsOneOf(base,
                 {"echo", "printf", "grep", "egrep", "fgrep", "test",  "[",    ":",    "true", "false",    "cat",
                  "ls",   "cp",     "mv",   "rm",    "mkdir", "touch", "head", "tail", "wc",   "basename", "dirname"});
}

bool HasHarmlessOptions(std::string_view base) {
  return IsOneOf(base, {"echo", "printf", "grep", "egrep", "fgrep", "test", "[", ":", "true", "false", "cat", "ls",
                        "head", "tail", "wc", "basename", "dirname"});
}

bool RunsVariable(std::string_view name) {
  // Lua runs LUA_INIT, or the file that "@file" names, and its versions' LUA_INIT_5_4; LUA_PATH and LUA_CPATH say where
  // its modules are.
  // npm reads its settings from variables of any case.
  static const Regex prefixed("^(?:LD_|BASH_FUNC_|GIT_CONFIG_|CMAKE_|LUA_INIT|LUA_C?PATH|CARGO_|CGO_)"),
      npm("^npm_config_", Regex::Case::kInsensitive);
  return isRunVariable(name) || prefixed.Matches(name) || npm.Matches(name);
}

}  // namespace orvane::flow
