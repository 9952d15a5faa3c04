#include "flow/shell_command.h"

#include <span>
#include <utility>

#include "base/regex.h"
#include "base/text.h"

namespace orvane::flow {

struct CodeRunner {
  const char* name;               // a pattern of base names, which may end in a version: python3.11
  std::string_view code_letters;  // such a short option takes code: the rest of its word, or else the next word
  std::initializer_list<std::string_view> code_options;  // long options that do the same, after "=" or in the next word
  std::string_view argument_letters;  // such a short option takes the next word, or the rest of its own, as data
  // Long options that stand for such a letter: {"file", "f"}.
  std::initializer_list<std::pair<std::string_view, std::string_view>> long_letters = {};
  std::string_view final_letters = "";  // after the argument of such an option, the program's options end
  std::string_view file_letters = "";   // such an option names the file of the program, which is then not an argument
  bool program_first = false;           // its first word that is no option is a program
  bool permutes = false;                // its options may follow words that are none
  int operands = 0;                     // words that are no option and come before the program
  bool runs_command = false;            // its program is a command, which it runs
  bool reads_input = false;             // given no program, it reads one from its standard input
  bool plus_code = false;               // a word that begins with "+" is code
};

namespace {

constexpr std::string_view kAsCode = "as an argument of eval, ssh or sh -c";
constexpr std::string_view kAsName = "as the name of a variable";

bool isTypeOption(std::string_view word) {
  return (word.starts_with('-') || word.starts_with('+')) && !word.starts_with("--") &&
         word.find_first_of("aAin") != word.npos;
}

// A value among a runner's options could begin with "-" and become one that takes code.
const CodeRunner kRunners[] = {
    {.name = "(python|pypy)[0-9.]*",
     .code_letters = "c",
     .argument_letters = "WXm",
     .final_letters = "cm",
     .reads_input = true},
    {.name = "perl[0-9.]*", .code_letters = "eEMm", .reads_input = true},
    {.name = "ruby[0-9.]*", .code_letters = "er", .argument_letters = "ICEFTWx", .reads_input = true},
    {.name = "node|nodejs|bun",
     .code_letters = "epr",
     .code_options = {"eval", "print", "require", "import", "loader"},
     .reads_input = true},
    {.name = "php[0-9.]*", .code_letters = "rRBE", .argument_letters = "cdfzt", .reads_input = true},
    {.name = "lua(jit)?[0-9.]*", .code_letters = "e", .argument_letters = "l", .reads_input = true},
    {.name = "Rscript|osascript", .code_letters = "e", .reads_input = true},
    {.name = "[gmn]?awk",
     .code_letters = "e",
     .code_options = {"source"},
     .argument_letters = "vFfiElW",
     .long_letters =
         {{"file", "f"}, {"assign", "v"}, {"field-separator", "F"}, {"include", "i"}, {"exec", "E"}, {"load", "l"}},
     .file_letters = "fE",
     .program_first = true},
    // GNU sed reads options among its files, and its script runs commands ("e", "s///e") and writes files ("w").
    {.name = "g?sed",
     .code_letters = "e",
     .code_options = {"expression"},
     .argument_letters = "fl",
     .long_letters = {{"file", "f"}, {"line-length", "l"}},
     .file_letters = "f",
     .program_first = true,
     .permutes = true},
    {.name = "env",
     .code_letters = "S",
     .code_options = {"split-string"},
     .argument_letters = "uC",
     .long_letters = {{"unset", "u"}, {"chdir", "C"}},
     .runs_command = true},
    {.name = "su|runuser",
     .code_letters = "c",
     .code_options = {"command", "session-command"},
     .argument_letters = "sgGw",
     .long_letters = {{"shell", "s"}, {"group", "g"}, {"supp-group", "G"}, {"whitelist-environment", "w"}},
     .permutes = true},
    {.name = "git", .code_letters = "c", .code_options = {"config-env"}, .argument_letters = "C"},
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
     .permutes = true},
    {.name = "n?vim?|g?view|ex|gvim|rvim|vimdiff",
     .code_letters = "c",
     .code_options = {"cmd"},
     .argument_letters = "qrsStTuUiwW",
     .permutes = true,
     .plus_code = true},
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
    {.name = "nohup|setsid", .program_first = true, .runs_command = true},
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
     .runs_command = true},
    {.name = "doas", .argument_letters = "uC", .program_first = true, .runs_command = true},
    {.name = "xargs",
     .argument_letters = "adEILnPs",
     .long_letters = {{"arg-file", "a"}, {"delimiter", "d"}, {"max-args", "n"}, {"max-procs", "P"}, {"max-chars", "s"}},
     .program_first = true,
     .runs_command = true},
    {.name = "sh|bash|zsh|dash|ksh|mksh|ash|yash|fish|csh|tcsh|rbash", .argument_letters = "oO", .reads_input = true},
};

const CodeRunner* runnerNamed(std::string_view base) {
  static const std::vector<Regex> names = [] {
    std::vector<Regex> patterns;
    for (const CodeRunner& runner : kRunners) patterns.emplace_back(fmt::format("^(?:{})$", runner.name));
    return patterns;
  }();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].Matches(base)) return &kRunners[i];
  }
  return nullptr;
}

struct Option {
  bool takes_code = false, takes_argument = false;  // in the next word
  std::string code_name;                            // the option that takes code, with its dashes
  std::string_view letter;                          // of a short option that takes code or an argument
};

// What "-abc", "--long" or "--long=value" is to that runner. `Option::code_name` without `takes_code` is an option
// whose code stands in the word itself.
Option optionOf(const CodeRunner& runner, std::string_view word) {
  if (word.starts_with("--")) {
    const auto [name, value, has_value] = Cut(word.substr(2), "=");
    if (IsOneOf(name, runner.code_options)) return {.takes_code = !has_value, .code_name = "--" + std::string(name)};
    for (const auto& [long_name, letter] : runner.long_letters) {
      // getopt takes an abbreviation of a long option, as long as it is not ambiguous.
      if (!name.empty() && long_name.starts_with(name)) return {.takes_argument = !has_value, .letter = letter};
    }
    return {};
  }
  for (size_t i = 1; i < word.size(); ++i) {
    // "-pe" of node is two options that take code, which the next word is.
    const bool rest_is_argument = word.find_first_not_of(runner.code_letters, i + 1) != word.npos;
    if (Contains(runner.code_letters, word.substr(i, 1))) {
      return {.takes_code = !rest_is_argument, .code_name = fmt::format("-{}", word[i]), .letter = word.substr(i, 1)};
    }
    if (Contains(runner.argument_letters, word.substr(i, 1))) {
      return {.takes_argument = !rest_is_argument, .letter = word.substr(i, 1)};
    }
  }
  return {};
}

}  // namespace

void Command::Add(std::string_view text) {
  if (!word_) role_ = next_;
  (word_ ? *word_ : word_.emplace()) += text;
}

void Command::AddBare(char c) {
  static const Regex name("^[A-Za-z_][A-Za-z0-9_]*$");
  if (c == '[' && (word_ ? name.Matches(*word_) : !argument_next_)) subscript_ = true;
  if (c == ']') subscript_ = false;
  Add({&c, 1});
}

std::string_view Command::refusal() const {
  if (code_ || (word_ && isCodeOption(*word_))) return kAsCode;
  if (const std::string_view where = runnerRefusal(); !where.empty()) return where;
  if (subscript_) return "inside an array subscript";
  // Bash takes "a[$(...)]" given as a name for an element, and evaluates its subscript.
  if (name_next_ || reads_ || (declares_ && !Contains(word_.value_or(""), "="))) return kAsName;
  return evaluator_;
}

// A value in the word that is being read, or in the one that begins here.
std::string_view Command::runnerRefusal() const {
  const Role role = word_ ? role_ : next_;
  if (role == Role::kCode) return code_where_;
  if (role == Role::kArgument || (!runner_ && !program_next_)) return "";
  const std::string_view word = word_ ? std::string_view(*word_) : "";
  if (runner_ && runner_->plus_code && word.starts_with('+')) {
    return refusal_ = fmt::format("as code for {} +", runner_name_);
  }
  if (runner_ && word.starts_with('-')) {
    const Option option = optionOf(*runner_, word);
    refusal_ = option.code_name.empty() ? fmt::format("among the options of {}", runner_name_)
                                        : fmt::format("as code for {} {}", runner_name_, option.code_name);
    return refusal_;
  }
  if (program_next_ && operands_left_ == 0) return refusal_ = fmt::format("as the program of {}", runner_name_);
  if (word_) return "";
  return refusal_ = fmt::format("among the options of {}", runner_name_);
}

Command::Ended Command::EndWord() {
  if (!word_) return {};
  const std::string word = *std::exchange(word_, std::nullopt);
  subscript_ = false;
  const std::string_view base = std::string_view(word).substr(word.rfind('/') + 1);
  const bool names_command = !argument_next_;
  code_ = code_ || IsOneOf(base, {"eval", "ssh"}) || isCodeOption(word);
  shell_ = shell_ || IsOneOf(base, {"sh", "bash", "zsh", "dash", "ksh", "fish"});
  // trap runs its argument as a command, alias makes its argument one and watch runs its arguments through sh -c;
  // bash evaluates what let and typed declarations are given.
  if (base == "trap") evaluator_ = "as an argument of trap";
  if (base == "alias") evaluator_ = "as an argument of alias";
  if (base == "watch") evaluator_ = "as an argument of watch";
  // tmux and screen pass their arguments on as commands, to a shell or to a server that runs them.
  if (base == "tmux") evaluator_ = "as an argument of tmux";
  if (base == "screen") evaluator_ = "as an argument of screen";
  if (base == "let") evaluator_ = "as an argument of let";
  declares_ = declares_ || IsOneOf(base, {"declare", "typeset", "local", "readonly"});
  if (declares_ && isTypeOption(word)) evaluator_ = "as an argument of declare -a, -A, -i or -n";
  reads_ = reads_ || base == "read";
  names_variable_ = names_variable_ || IsOneOf(base, {"printf", "test", "["});
  name_next_ = names_variable_ && word == "-v";
  endRunnerWord(word, base, std::exchange(role_, Role::kOption), names_command);
  if (names_command && IsOneOf(word, {"source", "."})) {
    next_ = Role::kCode;
    code_where_ = "as the file of " + word;
  }
  // The prefixes leave the next word in the place of a command's name.
  argument_next_ = !IsOneOf(word, {"{", "if", "then", "elif", "else", "while", "until", "do", "!", "time"}) &&
                   !(names_command && IsOneOf(word, {"command", "builtin", "exec"}));
  return {word, names_command};
}

void Command::endRunnerWord(std::string_view word, std::string_view base, Role role, bool names_command) {
  next_ = Role::kOption;
  if (role != Role::kOption) {
    if (std::exchange(options_end_after_, false)) runner_ = nullptr;
    return;
  }
  // The program of a prefix such as timeout or sudo is a command too; env and sudo take assignments before it.
  const bool assigns = runner_ && runner_->runs_command && Contains(word, "=");
  const bool runs = names_command || (runner_ && runner_->runs_command && operands_left_ == 0 && !assigns);
  if (const CodeRunner* runner = runnerNamed(base)) {
    if (runs) input_reader_ = runner->reads_input ? base : "";
    runner_ = runner;
    runner_name_ = base;
    program_next_ = runner->program_first;
    operands_left_ = runner->operands;
  } else if (!runner_) {
    program_next_ = false;  // the word after "--" was the program
  } else if (word == "--") {
    runner_ = nullptr;
  } else if (word.starts_with('-') && word != "-") {
    readOption(word);
  } else if (assigns) {
    // A=1, which env and sudo take before the program
  } else if (operands_left_ > 0) {
    --operands_left_;
  } else {
    // A script to run, unless it is "-": standard input. GNU sed still reads options among its files.
    if (word != "-" && !input_forced_) input_reader_.clear();
    program_next_ = false;
    if (!runner_->permutes) runner_ = nullptr;
  }
}

void Command::readOption(std::string_view word) {
  const Option option = optionOf(*runner_, word);
  const bool short_option = !word.starts_with("--");
  const bool letter = !option.letter.empty();
  // Code in an option, or a file of it, stands in for the program.
  if (!option.code_name.empty() || (letter && Contains(runner_->file_letters, option.letter))) program_next_ = false;
  // Python's "-m module" and "-c code" end its options: what follows is the program's.
  const bool final = letter && Contains(runner_->final_letters, option.letter);
  if (!option.code_name.empty() || final || (shell_ && isCodeOption(word))) input_reader_.clear();
  // "sh -s" reads its commands from standard input, and takes its arguments as positional parameters.
  if (shell_ && short_option && Contains(word, "s") && input_reader_ == runner_name_) input_forced_ = true;
  if (option.takes_code) {
    next_ = Role::kCode;
    code_where_ = fmt::format("as code for {} {}", runner_name_, option.code_name);
  } else if (option.takes_argument) {
    next_ = Role::kArgument;
  } else if (final) {
    runner_ = nullptr;
    return;
  }
  options_end_after_ = final;
}

bool Command::isCodeOption(std::string_view word) const {
  return shell_ && word.starts_with('-') && !word.starts_with("--") && Contains(word, "c");
}

}  // namespace orvane::flow
