#include "flow/shell_command.h"

#include <utility>
#include <vector>

#include "base/regex.h"
#include "base/text.h"
#include "flow/shell_programs.h"

namespace orvane::flow {
namespace {

constexpr std::string_view kAsCode = "as an argument of eval, ssh or sh -c";
constexpr std::string_view kAsName = "as the name of a variable";
constexpr std::string_view kAfterSplit = "after the file of &>, which sh and bash read apart";
constexpr std::string_view kThroughParallel = "as an argument of parallel, which runs its command through a shell";

// A word that begins so may be an option, once a value is added.
bool mayBeginOption(std::string_view word) { return word.empty() || (word.starts_with('-') && word != "-"); }

bool isTypeOption(std::string_view word) {
  return (word.starts_with('-') || word.starts_with('+')) && !word.starts_with("--") &&
         word.find_first_of("aAin") != word.npos;
}

// "NAME" of "NAME=...", "NAME+=..." or "NAME[i]=..."; empty when the word assigns nothing.
std::string assignedName(std::string_view word) {
  static const Regex assignment(R"(^([A-Za-z_][A-Za-z0-9_]*)(?:\[[^]]*\])?\+?=)");
  const auto match = assignment.Find(word);
  return match ? std::string((*match)[1]) : "";
}

// A name that the shell finds only once it has expanded it: "$SHELL", $(echo sh), /bin/s?, {sh,-c}.
bool isExpanded(std::string_view word) {
  if (IsOneOf(word, {"[", "[[", "{", "}"})) return false;
  return word.find_first_of("$`*?[{") != word.npos;
}

// A file name under which a program reads its standard input, or another descriptor, which may be a copy of it:
// "//dev/stdin", "/dev/../dev/stdin", "../../dev/stdin", "/dev/fd/3" after "3<&0". Whatever folder a path climbs
// through, one whose last name is "stdin", or a number in a folder "fd", is taken for such a file.
bool isStandardInput(std::string_view word) {
  static const Regex number("^[0-9]+$");
  if (word == "-") return true;
  std::vector<std::string_view> names;
  for (const std::string_view name : Split(word, "/")) {
    if (!name.empty() && name != ".") names.push_back(name);
  }
  if (names.empty()) return false;
  return names.back() == "stdin" || (names.size() > 1 && names.end()[-2] == "fd" && number.Matches(names.back()));
}

constexpr std::string_view kExtAllowed = "as an argument of git with the ext protocol allowed";
constexpr std::string_view kAliasSet = "as an argument of git with an alias set";

// A setting that makes git run what its arguments say: one that lets it take "ext::" URLs, which are commands, or an
// alias, which may be a shell command ("!sh -c") that takes the arguments after it. Why a value there would run; empty
// when it would not.
std::string_view codeSetting(std::string_view setting) {
  static const Regex allow(R"(^protocol\.(?:ext\.)?allow(?:=|$))", Regex::Case::kInsensitive),
      alias(R"(^alias\.)", Regex::Case::kInsensitive);
  return allow.Matches(setting) ? kExtAllowed : alias.Find(setting) ? kAliasSet : "";
}

// An assignment of git's environment that does the same: a key of GIT_CONFIG_KEY_<n> or GIT_CONFIG_PARAMETERS, or ext
// among the protocols of GIT_ALLOW_PROTOCOL.
std::string_view codeSettingFrom(std::string_view name, std::string_view assignment) {
  static const Regex key("^GIT_CONFIG_KEY_[0-9]+$"),
      parameters(R"(protocol\.(?:ext\.)?allow)", Regex::Case::kInsensitive),
      aliases(R"((?:^|\s|')alias\.)", Regex::Case::kInsensitive), protocols("(?:^|:)ext(?::|$)");
  const std::string_view value = Cut(assignment, "=").after;
  if (key.Matches(name)) return codeSetting(value);
  if (name == "GIT_CONFIG_PARAMETERS") {
    return parameters.Find(value) ? kExtAllowed : aliases.Find(value) ? kAliasSet : "";
  }
  return name == "GIT_ALLOW_PROTOCOL" && protocols.Find(value) ? kExtAllowed : "";
}

}  // namespace

void Command::Add(std::string_view text) {
  if (!word_) {
    starts_file_run_ = runsFileHere();
    literal_ = false;
    role_ = next_;
    exec_word_ = std::exchange(exec_next_, "");
    target_ = std::exchange(redirect_next_, false);
    target_input_ = std::exchange(redirect_input_, false);
    arguments_file_ = std::exchange(arguments_file_next_, false);
  }
  started_ = true;
  if (!text.empty()) literal_ = true;
  (word_ ? *word_ : word_.emplace()) += text;
}

void Command::AddExpansion(std::string_view text) {
  const bool literal = word_ && literal_;
  Add(text);
  literal_ = literal;
}

// A file that a word beginning here names is run, or read as code: the command's name, a prefix's program, a script,
// the file of source or of an option that takes code.
bool Command::runsFileHere() const {
  if (redirect_next_) return false;
  if (AtName()) return true;
  // Its own scratch: a caller may hold the text of the last `refusal()` while the word begins.
  std::string scratch;
  const std::string_view where = refusalIn(scratch);
  return !where.empty() && where != kAsName && where != "inside an array subscript";
}

bool Command::OptionPlace(std::string_view value) const {
  const bool plus = value.starts_with('+') && (shell_ || (runner_ && (runner_->plus_code || runner_->plus_options)));
  return value.size() > 1 && (value.starts_with('-') || plus) && beginsOption();
}

bool Command::KnownOptions() const { return beginsOption() && runner_ && !options_ended_; }

bool Command::beginsOption() const {
  if (word_ ? (literal_ || target_) : redirect_next_) return false;
  return (word_ ? role_ : next_) == Role::kOption && argument_next_ && !dashes_ && !harmless_;
}

bool Command::SplitsNothing() const {
  return (word_ ? target_ : redirect_next_) || InAssignment() || (declares_ && Contains(word_.value_or(""), "="));
}

bool Command::AssignsVariable() const { return (InAssignment() || declares_) && !AssignedName().empty(); }

bool Command::AssignsEnvironment() const {
  const bool assigns = runner_ ? runner_->runs_command : assignments_next_;
  return assigns && (program_next_ || command_next_) && !AssignedName().empty();
}

void Command::AddBare(char c) {
  static const Regex name("^[A-Za-z_][A-Za-z0-9_]*$");
  if (c == '[' && !target_ && (word_ ? name.Matches(*word_) : !argument_next_ && !redirect_next_)) subscript_ = true;
  if (c == ']') subscript_ = false;
  Add({&c, 1});
}

void Command::MarkExpanded() {
  Add("");
  expanded_ = true;
}

void Command::MarkAliased() { evaluator_ = "as an argument of an alias, which may run it"; }

void Command::Redirect(bool input) {
  static const Regex descriptor("^[0-9]+$");
  if (word_ && !target_ && descriptor.Matches(*word_)) word_.reset();
  redirect_next_ = true;
  redirect_input_ = redirect_input_ || input;
  started_ = true;
}

std::string_view Command::refusal() const { return refusalIn(refusal_); }

// The text of a refusal that must be made is kept in `scratch`.
std::string_view Command::refusalIn(std::string& scratch) const {
  if (word_ ? target_ : redirect_next_) return "";  // a file name, which reaches no program as an argument
  if (after_split_) return kAfterSplit;
  if (code_ || (word_ && isCodeOption(*word_))) return kAsCode;
  if (const std::string name = assignedName(word_.value_or("")); !name.empty() && RunsVariable(name)) {
    return scratch = "as the value of " + name;
  }
  if (const std::string& exec = word_ ? exec_word_ : exec_next_; !exec.empty()) return exec;
  if (const std::string_view where = runnerRefusal(scratch); !where.empty()) return where;
  if (subscript_) return "inside an array subscript";
  // Bash takes "a[$(...)]" given as a name for an element, and evaluates its subscript; "-vNAME" and "-npNAME" name
  // one too.
  if (name_next_ || reads_ || (declares_ && !Contains(word_.value_or(""), "="))) return kAsName;
  // bash's printf and wait read options until a word that is none: a value there may begin with "-v" or "-p".
  if (name_options_ && !options_alone_ && mayBeginOption(word_.value_or(""))) return kAsName;
  if (word_ && !name_option_.empty() && word_->starts_with('-') && !word_->starts_with("--") &&
      Contains(*word_, name_option_.substr(1))) {
    return kAsName;
  }
  return evaluator_;
}

bool Command::AtName() const {
  if (word_ ? target_ : redirect_next_) return false;
  return !argument_next_ && assignedName(word_.value_or("")).empty();
}

std::string Command::AssignedName() const { return assignedName(word_.value_or("")); }

bool Command::InAssignment() const { return !argument_next_ && !assignedName(word_.value_or("")).empty(); }

void Command::Placed(std::string_view path) {
  if (word_value_.empty()) word_value_ = path;
  // The word before the value's own "x".
  const std::string_view word = word_ ? std::string_view(*word_) : "";
  if (name_options_ && options_alone_ && option_value_.empty() && mayBeginOption(word.substr(0, word.size() - 1))) {
    option_value_ = path;
  }
  if (arguments_file_ && arguments_file_value_.empty()) arguments_file_value_ = path;
  const bool before_program =
      !argument_next_ || (runner_ && runner_->runs_command && operands_left_ == 0) || assignments_next_;
  if (environment_value_.empty() && before_program && !assignedName(word_.value_or("")).empty()) {
    environment_value_ = path;
  }
}

// A value in the word that is being read, or in the one that begins here.
std::string_view Command::runnerRefusal(std::string& scratch) const {
  const Role role = word_ ? role_ : next_;
  const std::string_view word = word_ ? std::string_view(*word_) : "";
  if (role == Role::kCode) return code_where_;
  // A value before the "=" of an assignment to the environment names the variable, or is the whole assignment.
  if (role == Role::kEnvironment) return Contains(word, "=") ? "" : std::string_view(assignment_where_);
  // env and sudo take assignments after their "--" too, before the program.
  if (command_next_ && !(assignments_next_ && !assignedName(word).empty())) {
    return scratch = fmt::format("as the program of {}", runner_name_);
  }
  if (runner_ && options_ended_ && operands_left_ > 0) return "";  // an operand, such as the duration of timeout
  if (role == Role::kArgument ||
      (!runner_ && !program_next_ && !script_next_ && arguments_code_.empty() && files_code_.empty())) {
    return "";
  }
  if (runner_ && runner_->plus_code && word.starts_with('+')) {
    return scratch = fmt::format("as code for {} +", runner_name_);
  }
  if (runner_ && isRunnerOption(word) && !options_ended_) {
    const Option option = OptionOf(*runner_, word);
    if (!option.code_name.empty()) return scratch = fmt::format("as code for {} {}", runner_name_, option.code_name);
    // Joined to the option, the value is its argument: after the "=" of a long one, or after a short one that takes
    // one. Anywhere else it adds to the option's name, or its letters.
    const bool long_option = word.starts_with("--") || (runner_->single_dash && word.size() > 2);
    const bool argument = long_option ? Contains(word, "=") : !option.letter.empty();
    if (!argument) return scratch = fmt::format("among the options of {}", runner_name_);
  }
  // sudo and env take assignments before the program, also after their "--".
  const bool assigns = (runner_ ? runner_->runs_command : assignments_next_) && !assignedName(word).empty();
  if (program_next_ && operands_left_ == 0 && !assigns) {
    return scratch = fmt::format("as the program of {}", runner_name_);
  }
  if (assigns) return "";
  if (!arguments_code_.empty() && operands_left_ == 0) return arguments_code_;
  if (!files_code_.empty()) return files_code_;
  if (script_next_) return scratch = fmt::format("as the script of {}", runner_name_);
  return "";
}

bool Command::RunsWhatItReads() const {
  if (!xargs_ || (runner_ && runner_name_ == "xargs" && program_next_)) return false;  // xargs alone runs echo
  if ((replaces_ && runner_after_xargs_) || replaced_code_ || !refusal().empty()) return true;
  // Without -I, the words that xargs reads come after the program's own, as its options unless they have ended: "-r"
  // of rm, "-exec" of find, "-E" of cmake.
  return !replaces_ && !xargs_dashes_ && !HasHarmlessOptions(xargs_program_);
}

Command::Ended Command::EndWord() {
  if (!word_) return {};
  if (!replace_.empty() && Contains(*word_, replace_) && !refusal().empty()) replaced_code_ = true;
  const std::string word = *std::exchange(word_, std::nullopt);
  std::string value = std::exchange(word_value_, "");
  subscript_ = false;
  if (std::exchange(target_, false)) {
    after_split_ = after_split_ || std::exchange(split_redirect_, false);
    const bool input = std::exchange(target_input_, false);
    return {.word = word, .input_file = input, .output_file = !input, .value = std::move(value)};
  }
  const Ended ended{.word = word, .runs_file = starts_file_run_, .shell_code = shell_code_, .value = std::move(value)};
  // find's "--" ends only the options before its folders, not its expression.
  if (xargs_ && word == "--" && !xargs_program_.empty() && xargs_program_ != "find") xargs_dashes_ = true;
  // parallel's arguments after ":::" are its input, which it quotes.
  if (evaluator_ == kThroughParallel && IsOneOf(word, {":::", "::::", ":::+", "::::+"})) evaluator_ = {};
  if (const std::string name = assignedName(word); !name.empty() && git_setting_.empty()) {
    git_setting_ = codeSettingFrom(name, word);
  }
  const bool expanded = std::exchange(expanded_, false) || isExpanded(word);
  const std::string_view base = std::string_view(word).substr(word.rfind('/') + 1);
  const bool names_command = !argument_next_;
  const bool assignment = names_command && !assignedName(word).empty();
  if (names_command && !assignment && name_.empty()) name_ = word;
  if (!option_value_.empty() && ++words_after_option_value_ > 0) option_refusal_ = kAsName;
  // for and select set the variable that follows them to each of their words.
  if (std::exchange(loop_name_next_, false)) set_name_ = word;
  if (names_command && IsOneOf(word, {"for", "select"})) loop_name_next_ = true;
  if (!names_command && word == "--") dashes_ = true;
  if (data_) {
    readNameOptions(word);
    return ended;
  }
  readEvaluatorWord(word, base);
  const bool program = endRunnerWord(word, base, std::exchange(role_, Role::kOption), names_command);
  if (program) dashes_ = false;
  if (xargs_ && program) {
    xargs_program_ = FamilyName(base);
    xargs_dashes_ = false;
  }
  // What the program is, and so what it does with its arguments, is known only when the command runs.
  const bool runs = program || (names_command && !assignment);
  if (runs && expanded) evaluator_ = "as an argument of a program that an expansion names";
  // Such a program may read its input as code, and so may eval, which runs what "$(cat)" takes from it.
  if (runs && (expanded || base == "eval")) readsInput(expanded ? "a program that an expansion names" : "eval", true);
  data_ = runs && !expanded && TakesDataAlone(base);
  harmless_ = data_ && HasHarmlessOptions(base);
  if (names_command && IsOneOf(word, {"source", "."})) {
    next_ = Role::kCode;
    code_where_ = "as the file of " + word;
    code_reader_ = word;
  }
  if (IsOneOf(word, {"-exec", "-execdir", "-ok", "-okdir"})) exec_next_ = "as the program of find " + word;
  // The prefixes leave the next word in the place of a command's name, and so do assignments before it, and the "--"
  // of builtin.
  const bool after_builtin = std::exchange(builtin_, names_command && word == "builtin");
  argument_next_ = !assignment &&
                   !IsOneOf(word, {"{", "if", "then", "elif", "else", "while", "until", "do", "!", "time"}) &&
                   !(names_command && IsOneOf(word, {"command", "builtin", "exec"})) &&
                   !(names_command && after_builtin && word == "--");
  Ended named = ended;
  named.names_command = names_command;
  return named;
}

// Any word of the command that makes its arguments code, or names of variables.
void Command::readEvaluatorWord(std::string_view word, std::string_view base) {
  shell_code_ = shell_code_ || base == "eval" || isCodeOption(word);
  code_ = code_ || IsOneOf(base, {"eval", "ssh", "slogin", "rsh"}) || isCodeOption(word);
  shell_ = shell_ || IsShell(base);
  // trap runs its argument as a command, alias makes its argument one and watch runs its arguments through sh -c;
  // bash evaluates what let and typed declarations are given.
  if (base == "trap") evaluator_ = "as an argument of trap";
  if (base == "alias") evaluator_ = "as an argument of alias";
  if (base == "watch") evaluator_ = "as an argument of watch";
  // tmux and screen pass their arguments on as commands, to a shell or to a server that runs them.
  if (base == "tmux") evaluator_ = "as an argument of tmux";
  if (base == "screen") evaluator_ = "as an argument of screen";
  if (base == "let") evaluator_ = "as an argument of let";
  // bash expands the word list of compgen -W and runs the commands of -C and -F, and so does complete, later.
  if (base == "compgen") evaluator_ = "as an argument of compgen";
  // hash -p makes a name run the program of that path.
  if (base == "hash") evaluator_ = "as an argument of hash";
  if (base == "parallel") evaluator_ = kThroughParallel;
  if (base == "complete") evaluator_ = "as an argument of complete";
  // export takes "NAME=value" as a whole word, which may name a variable that a program runs.
  declares_ = declares_ || IsOneOf(base, {"declare", "typeset", "local", "readonly", "export"});
  if (declares_ && isTypeOption(word)) evaluator_ = "as an argument of declare -a, -A, -i or -n";
  if (declares_ && isTypeOption(word) && word.find_first_of("in", 1) != word.npos) evaluates_ = true;
  reads_ = reads_ || IsOneOf(base, {"read", "unset", "mapfile", "readarray"});
  if (IsOneOf(base, {"printf", "test", "["})) name_option_ = "-v";
  if (base == "wait") name_option_ = "-p";
  readNameOptions(word);
  if (IsOneOf(base, {"printf", "wait"})) {
    name_options_ = true;
    options_alone_ = base == "printf";
  }
}

// The word after printf's "-v" names a variable; the options end with "--", or with a word that is none.
void Command::readNameOptions(std::string_view word) {
  // What printf's -v names, in the next word or in its own, printf sets to what it prints.
  if (name_options_ && options_alone_ && name_next_) set_name_ = word;
  if (name_options_ && options_alone_ && !name_next_ && word.starts_with(name_option_) && word.size() > 2) {
    set_name_ = word.substr(name_option_.size());
  }
  if (name_options_ && !name_next_ && (word == "--" || !word.starts_with('-') || word == "-")) name_options_ = false;
  name_next_ = !name_option_.empty() && word == name_option_;
}

// Whether the word stood in the place of the program that a prefix such as timeout or sudo runs.
bool Command::endRunnerWord(std::string_view word, std::string_view base, Role role, bool names_command) {
  next_ = Role::kOption;
  if (std::exchange(replace_next_, false)) replace_ = word;
  if (role != Role::kOption) {
    // Code read from a file that is standard input: `awk -f -`, `source /dev/stdin`.
    if (role == Role::kCode && isStandardInput(word)) readsInput(code_reader_, true);
    if (role == Role::kCode && code_reader_ == "git" && !codeSetting(word).empty()) {
      arguments_code_ = codeSetting(word);
    }
    if (std::exchange(module_next_, false) && enterModule(word)) return false;
    if (std::exchange(options_end_after_, false)) runner_ = nullptr;
    return false;
  }
  // The program of a prefix is a command too; env and sudo take assignments before it, also after their "--".
  const bool assigns = runner_ && runner_->runs_command && Contains(word, "=");
  if (command_next_ && assignments_next_ && !assignedName(word).empty()) return false;
  assignments_next_ = false;
  const bool runs = names_command || std::exchange(command_next_, false) ||
                    (runner_ && runner_->runs_command && operands_left_ == 0 && !assigns);
  const bool program = !names_command && runs && !(word.starts_with('-') && word != "-");
  // A runner's first word that is no option names its subcommand, not a program: "exec" of `docker exec`. A runner
  // that runs a program has the subcommands that it names alone: "record" of `perf stat record`.
  const bool subcommand = runner_ && !runner_->subcommands.empty() && !chose_subcommand_ && !word.starts_with('-') &&
                          !(runner_->program_first && !RunnerNamed(word, runner_->subcommands));
  // A program that the command runs is known by its installed names too; any other word only by its own. An operand,
  // such as setarch's x86_64, is none.
  const bool option = isRunnerOption(word) && word.size() > 1 && !options_ended_;
  const bool operand = runner_ && operands_left_ > 0 && !option;
  const bool own_word = runner_ && runner_->own_words && !runs;
  const CodeRunner* runner = subcommand || operand || own_word ? nullptr
                             : runs                            ? InstalledRunnerNamed(base)
                                                               : RunnerNamed(base);
  if (runner) {
    if (runs) {
      readsInput(runner->reads_input ? base : "", runner->input_always);
      // make and cmake take the variables of their environment for their own.
      if (runner->environment_code && !environment_value_.empty())
        environment_refusal_ = "in the environment of " + std::string(base);
      if (!git_setting_.empty() && std::string_view(runner->name) == "git") arguments_code_ = git_setting_;
    }
    enterRunner(*runner, base);
  } else if (!runner_) {
    // The word after "--" was the program, or an interpreter's script.
    program_next_ = false;
    if (std::exchange(script_next_, false) && !isStandardInput(word) && !input_forced_) input_reader_.clear();
  } else if (word == "--" && !options_ended_) {
    endOptions();
  } else if (option) {
    readOption(word);
  } else if (assigns) {
    // A=1, which env and sudo take before the program
  } else if (operands_left_ > 0) {
    // After the operands, the options go on, even after "--": flock's "-c" still takes code.
    if (--operands_left_ == 0) options_ended_ = false;
    if (operands_left_ == 0 && runner_->arguments_code) arguments_code_ = "as an argument of " + runner_name_;
  } else if (!enterSubcommand(word)) {
    // A script to run, unless it is standard input. GNU sed still reads options among its files.
    if (!isStandardInput(word) && !input_forced_) input_reader_.clear();
    program_next_ = script_next_ = false;
    if (!runner_->permutes) runner_ = nullptr;
  }
  return program;
}

// After "--" come the operands and the program of a prefix, or what a program hands on.
void Command::endOptions() {
  if (operands_left_ > 0) {
    options_ended_ = true;
  } else if (runner_->shell_after_dashes && !code_given_ && !command_after_) {
    const std::string name = runner_name_;
    enterRunner(*RunnerNamed("sh"), name);
    shell_ = true;
  } else {
    command_next_ = runner_->runs_command || command_after_;
    assignments_next_ = runner_->runs_command;
    if (runner_->passes_dashes) arguments_code_ = fmt::format("after the -- of {}", runner_name_);
    runner_ = nullptr;
  }
}

void Command::enterRunner(const CodeRunner& runner, std::string_view name) {
  runner_ = &runner;
  runner_name_ = name;
  options_ended_ = code_given_ = command_after_ = false;
  program_next_ = runner.program_first;
  // An interpreter runs the file that its first word that is no option names.
  script_next_ = runner.reads_input && !runner.program_first && !runner.input_always && runner.operands == 0 &&
                 !runner.arguments_code;
  operands_left_ = runner.operands;
  chose_subcommand_ = false;
  if (runner.arguments_code && runner.operands == 0) arguments_code_ = "as an argument of " + runner_name_;
  if (name == "xargs") {
    xargs_ = true;
  } else if (xargs_) {
    runner_after_xargs_ = true;
  }
}

// "clone" of git: its options are read next, under "git clone".
bool Command::enterSubcommand(std::string_view word) {
  if (runner_->subcommands.empty() || std::exchange(chose_subcommand_, true)) return false;
  const CodeRunner* subcommand = RunnerNamed(word, runner_->subcommands);
  if (!subcommand) return runner_->permutes;  // which then goes on reading its options
  const std::string name = fmt::format("{} {}", runner_name_, word);
  if (subcommand->reads_input) readsInput(name, subcommand->input_always);
  enterRunner(*subcommand, name);
  return true;
}

void Command::readOption(std::string_view word) {
  const Option option = OptionOf(*runner_, word);
  const bool short_option = !word.starts_with("--");
  const bool letter = !option.letter.empty();
  if (option.reads_input) readsInput(runner_name_, true);
  // git's "-cprotocol.ext.allow=always" and "--config-env=protocol.ext.allow=V" give the setting in the option's word.
  if (!option.code_name.empty() && !option.takes_code && runner_name_ == "git") {
    const std::string_view setting = short_option ? word.substr(word.find(option.letter) + 1) : Cut(word, "=").after;
    if (!codeSetting(setting).empty()) arguments_code_ = codeSetting(setting);
  }
  if (!option.loop_letter.empty()) files_code_ = fmt::format("as a file of {} -{}", runner_name_, option.loop_letter);
  if (letter && Contains(runner_->command_letters, option.letter)) command_after_ = true;
  if (letter && Contains(runner_->program_letters, option.letter)) {
    // gdb's "--args": the next word is the program that it runs, and the others are its arguments.
    command_next_ = true;
    runner_ = nullptr;
    return;
  }
  // Code in an option, or a file of it, stands in for the program, unless the runner runs both.
  const bool given = !option.code_name.empty() && !option.setting;
  code_given_ = code_given_ || given;
  if (given && !runner_->code_keeps_program) program_next_ = script_next_ = false;
  // Python's "-m module" and "-c code" end its options: what follows is the program's.
  const bool final = letter && Contains(runner_->final_letters, option.letter);
  if (final) script_next_ = false;
  const bool code = !option.code_name.empty() && !option.setting;
  if ((code || final || (shell_ && isCodeOption(word))) && !input_forced_) input_reader_.clear();
  // "sh -s" reads its commands from standard input, and takes its arguments as positional parameters.
  if (shell_ && short_option && Contains(word, "s") && input_reader_ == runner_name_) {
    input_forced_ = true;
    script_next_ = false;
  }
  if (runner_name_ == "xargs" && (option.letter == "I" || word.starts_with("-i") || word.starts_with("--replace"))) {
    readReplaceOption(word, option);
  }
  arguments_file_next_ = runner_name_ == "xargs" && option.letter == "a" && option.takes_argument;
  if (letter && option.letter == runner_->module_letter) {
    // "-m timeit" names its module in the next word, "-mtimeit" in its own.
    if (option.takes_code) module_next_ = true;
    if (!option.takes_code && enterModule(word.substr(word.find(option.letter) + 1))) return;
  }
  if (option.takes_code) {
    next_ = Role::kCode;
    code_where_ = fmt::format("as code for {} {}", runner_name_, option.code_name);
    code_reader_ = runner_name_;
  } else if (option.takes_argument) {
    next_ = option.environment ? Role::kEnvironment : Role::kArgument;
    if (option.environment) assignment_where_ = fmt::format("as an assignment of {} {}", runner_name_, word);
  } else if (final) {
    runner_ = nullptr;
    return;
  }
  options_end_after_ = final;
}

// The string that xargs replaces with each line that it reads: "-I{}", "-I {}", "-i", "-i%", "--replace=%".
void Command::readReplaceOption(std::string_view word, const Option& option) {
  replaces_ = true;
  replace_next_ = option.letter == "I" && option.takes_argument;
  const size_t start = option.letter == "I" ? word.find('I') + 1 : word.starts_with("--") ? word.find('=') : 2;
  replace_ = start < word.size() ? word.substr(start + (word[start] == '=' ? 1 : 0)) : "{}";
  if (replace_next_) replace_.clear();
}

// "timeit" of python's "-m": its options are read next, under "python3 -m timeit".
bool Command::enterModule(std::string_view name) {
  const CodeRunner* module = RunnerNamed(name, runner_->modules);
  if (!module) return false;
  options_end_after_ = false;
  const std::string full_name = fmt::format("{} -{} {}", runner_name_, runner_->module_letter, name);
  readsInput(module->reads_input ? full_name : "", module->input_always);
  enterRunner(*module, full_name);
  return true;
}

void Command::readsInput(std::string_view reader, bool whatever_its_arguments) {
  input_reader_ = reader;
  input_forced_ = whatever_its_arguments;
}

// A shell takes "+c" for "-c" too.
bool Command::isCodeOption(std::string_view word) const {
  return shell_ && (word.starts_with('-') || word.starts_with('+')) && !word.starts_with("--") &&
         !word.starts_with("++") && Contains(word, "c");
}

bool Command::isRunnerOption(std::string_view word) const {
  return word.starts_with('-') || (runner_ && runner_->plus_options && word.starts_with('+'));
}

}  // namespace orvane::flow
