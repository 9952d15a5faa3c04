// One scan from left to right follows the shell's quoting far enough to know how to quote each value. Where it cannot
// know, or where no quoting helps, the placeholder is refused.
#include "flow/shell.h"

#include <cctype>
#include <map>
#include <set>

#include "base/regex.h"
#include "base/text.h"
#include "flow/shell_command.h"
#include "flow/shell_programs.h"

namespace orvane::flow {
namespace {

// A value is named by the path of its placeholder, or by "$" and the environment variable that holds it.
Error unsafeShell(std::string_view path, std::string_view where) {
  if (path.starts_with('$')) {
    return Error(ErrUnsafeShell,
                 fmt::format(R"("{}" {} would run its value as code: hand it, quoted, only to a program that takes it "
                             "as data)",
                             path, where));
  }
  const std::string env = EnvNameOf(path.substr(0, path.find_first_of(".[")));
  return Error(
      ErrUnsafeShell,
      fmt::format(R"({{{{{}}}}} {} would run its value as code: read "${}" instead (a large value: the file "${}{}"))",
                  path, where, env, kVariableFileEnvPrefix, TrimPrefix(env, kVariableEnvPrefix)));
}

std::string doubleQuoted(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// What the step itself has filled from values: variables (positional parameters as "@") and files, each with the
// path of the value.
struct Held {
  std::map<std::string, std::string, std::less<>> variables, files;
};

class Renderer {
 public:
  using Values = std::function<std::optional<std::string>(std::string_view path)>;

  Renderer(std::string_view text, Values values, Held held = {})
      : rest_(text), values_(std::move(values)), held_(std::move(held)) {}

  std::string Run() && {
    while (!rest_.empty()) {
      if (const auto known = knownAt(0)) {
        insert(*known);
      } else if (quote_ == Quote::kBacktick) {
        scanBackticks();
      } else if (quote_ != Quote::kNone) {
        scanSingleQuotes();
      } else if (!scanExpansion()) {
        level().double_quoted ? scanDoubleQuotes() : scanUnquoted();
      }
    }
    for (; !levels_.empty(); levels_.pop_back()) {
      endWord();
      endCommand(End::kList);
    }
    return std::move(out_);
  }

 private:
  enum class Quote { kNone, kSingle, kDollarSingle, kBacktick };
  enum class Nest { kScript, kSubstitution, kArithmetic, kParameter, kOldArithmetic };
  // What ends a command: "|" or "|&", "(", ")", or one of ";", "&", "&&", "||" and a newline.
  enum class End { kPipe, kOpen, kClose, kList };

  // The script itself, or one "$( )", "$(( ))", "${ }" or "$[ ]" in it.
  struct Level {
    Nest nest = Nest::kScript;
    std::string refusal;  // why no value may stand anywhere in it
    int parentheses = 0;
    int groups = 0;  // of "{ }", "if", "while", "until", "for", "select" and "case" that are open
    bool double_quoted = false;
    bool in_test = false;  // between "[[" and "]]", whose operands bash may evaluate as arithmetic
    // Where the pipe into the command began: the commands of the groups opened since then read it too.
    int pipe_depth = -1;
    bool reads_pipe = false;       // every command in it reads what the command around it reads, as in "$( )" or ">( )"
    bool written_later = false;    // a ">( )", which "exec 3> >(sh)" leaves open to the commands after it
    bool defines_aliases = false;  // the command is alias, whose "name=value" words define them
    size_t values_before_input = 0;     // when the file of a "<" began
    std::string input_value;            // the path of a value in the file of a "<"
    std::string placed;                 // of the first value placed in it, or in a level within it
    std::string command_value;          // of the first value in the command being read
    std::string value_before;           // and of the first value before it, which may reach what it reads
    std::vector<std::string> outputs;   // the files that the command writes
    std::vector<std::string> filled;    // and the variables that read, mapfile and readarray fill from its input
    std::string assigns;                // the variable that a "${v:=...}" or "${v=...}" assigns its default to
    bool substitutes_output = false;    // a "$( )", whose output becomes text of the word around it
    bool parameter_arithmetic = false;  // in a "${ }", in a subscript or an offset, which bash evaluates
    bool parameter_name = true;         // in a "${ }", still in the name of the parameter
    Command command;

    int depth() const { return std::max(parentheses, 0) + groups; }
    bool piped() const { return reads_pipe || pipe_depth >= 0; }
  };

  struct Known {
    Placeholder placeholder;
    std::string value;
  };

  Level& level() { return levels_.back(); }

  std::optional<Known> knownAt(size_t offset) const {
    const std::optional<Placeholder> placeholder = LeadingPlaceholder(rest_.substr(offset));
    std::optional<std::string> value = placeholder ? values_(placeholder->path) : std::nullopt;
    return value ? std::optional(Known{*placeholder, std::move(*value)}) : std::nullopt;
  }

  // Passes that many bytes on, and returns them.
  std::string_view copy(size_t count) {
    const std::string_view text = rest_.substr(0, count);
    out_ += text;
    rest_.remove_prefix(text.size());
    return text;
  }

  // At a command's name, a value names the command, unless a command of its own begins there: "(( ))".
  std::string_view refusalOfLevel(bool at_name_counts = true) { return refusalOfLevel(level(), at_name_counts); }
  static std::string_view refusalOfLevel(const Level& here, bool at_name_counts = true) {
    if (const std::string_view refusal = here.command.refusal(); !refusal.empty()) return refusal;
    if (here.in_test) return "inside [[ ]]";
    const bool commands = here.nest == Nest::kScript || here.nest == Nest::kSubstitution;
    if (at_name_counts && commands && here.command.AtName()) {
      return "as the name of a command";
    }
    return here.refusal;
  }

  // bash evaluates what is assigned to an integer or a reference that the script declared. Why a value assigned to
  // that variable would run; empty when it would not.
  std::string evaluatedRefusal(std::string_view name) const {
    return evaluated_names_.contains(name) ? fmt::format("as the value of {}, which bash evaluates", name) : "";
  }

  // A value in the word that assigns to such a variable, or among the words that the command sets it to.
  std::string evaluatedRefusalOfLevel() {
    return FirstNonEmpty(
        {evaluatedRefusal(level().command.AssignedName()), evaluatedRefusal(level().command.SetName())});
  }

  void insert(const Known& known) {
    const std::string evaluated = evaluatedRefusalOfLevel();
    std::string where =
        FirstNonEmpty({quote_ == Quote::kBacktick ? "inside backticks" : "", lost_, evaluated, refusalOfLevel()});
    // Known only now: a value that begins with "-" in a word of its own, where the program still reads options.
    if (where.empty() && level().command.OptionPlace(known.value)) {
      where = fmt::format("as an option of {}, since it begins with \"{}\" (put it after \"--\")",
                          level().command.OptionsOf(), known.value.substr(0, 1));
    }
    if (!where.empty()) throw unsafeShell(known.placeholder.path, where);
    if (quote_ != Quote::kNone) {
      out_ += "'" + ShellQuote(known.value) + "'";
      quote_ = Quote::kSingle;
    } else {
      out_ += level().double_quoted ? doubleQuoted(known.value) : ShellQuote(known.value);
    }
    CheckRenderedSize(out_);
    placed(level(), known.placeholder.path);
    rest_.remove_prefix(known.placeholder.size);
  }

  // A value stands in the word being read: the commands after it, and the pipes it goes into, are held to it.
  void placed(Level& here, std::string_view path) {
    if (first_value_.empty()) first_value_ = path;
    last_value_ = path;
    ++placed_;
    here.command.Add("x");
    here.command.Placed(path);
    if (here.placed.empty()) here.placed = path;
    if (here.command_value.empty()) here.command_value = path;
  }

  // The value that a variable holds, or positional parameters ("1", "@"), when the step filled it from one: its path,
  // or "$" and the name of a variable of the step's environment. Empty when none.
  std::string heldIn(std::string_view name) const {
    const std::string key = name.find_first_not_of("0123456789@*") == name.npos ? "@" : std::string(name);
    if (const auto held = held_.variables.find(key); held != held_.variables.end()) return held->second;
    const bool environment = name.starts_with(kVariableEnvPrefix) && !name.starts_with(kVariableFileEnvPrefix);
    return environment ? fmt::format("${}", name) : "";
  }

  // An expansion of a variable that holds a value: refused wherever the value itself would be, and, unquoted, wherever
  // the shell would split it into words and glob them; and, since its value is not known before the run, among the
  // options of a program that the tables know. In a "${ }", it is a word of the command around it.
  void reference(std::string_view name, const std::string& path, bool quoted) {
    Level& here = levels_.back().nest == Nest::kParameter ? levels_.end()[-2] : levels_.back();
    const std::string through = path.starts_with('$') ? "" : fmt::format("through ${} ", name);
    const bool arithmetic = levels_.back().nest == Nest::kParameter && levels_.back().parameter_arithmetic;
    std::string where = FirstNonEmpty(
        {quote_ == Quote::kBacktick ? "inside backticks" : "", lost_,
         arithmetic ? "in a subscript or offset of ${ }, which bash evaluates" : "",
         FirstNonEmpty({evaluatedRefusal(here.command.AssignedName()), evaluatedRefusal(here.command.SetName())}),
         refusalOfLevel(here)});
    const bool ignored = here.command.Name() == ":" && !here.command.AtName();
    if (where.empty() && !quoted && !here.command.SplitsNothing() && !ignored) {
      where = "unquoted, where the shell splits it into words and globs them";
    }
    if (where.empty() && here.command.KnownOptions()) {
      where = fmt::format("among the options of {} (put it after \"--\")", here.command.OptionsOf());
    }
    if (!where.empty()) throw unsafeShell(path, through + where);
    placed(here, path);
  }

  // bash evaluates the text of a variable that is named in arithmetic, where "a[$(...)]" runs.
  bool inArithmetic() const {
    const Level& here = levels_.back();
    if (here.nest == Nest::kArithmetic || here.nest == Nest::kOldArithmetic || here.in_test) return true;
    if (here.nest == Nest::kParameter) return here.parameter_arithmetic;
    return here.command.InSubscript() || here.command.Name() == "let" || here.command.DeclaresEvaluated() ||
           !evaluatedRefusal(here.command.AssignedName()).empty();
  }

  // A name in arithmetic, which bash evaluates.
  void scanArithmeticName() {
    static const Regex identifier(R"(^[A-Za-z_]\w*)");
    const auto match = identifier.Find(rest_);
    const bool begins = out_.empty() || !(std::isalnum(static_cast<unsigned char>(out_.back())) || out_.back() == '_' ||
                                          out_.back() == '$');
    if (!match || !begins) return;
    const std::string_view name = (*match)[0];
    if (const std::string path = heldIn(name); !path.empty()) {
      throw unsafeShell(path, fmt::format("{}as a name in arithmetic, which bash evaluates",
                                          path.starts_with('$') ? "" : fmt::format("through {} ", name)));
    }
  }

  void scanBackticks() {
    if (copy(rest_[0] == '\\' ? 2 : 1) == "`") quote_ = Quote::kNone;
  }

  void scanSingleQuotes() {
    if (quote_ == Quote::kDollarSingle && rest_[0] == '\\') {
      // Some shells take the backslash as an escape and some do not, so they disagree on where the quotes end.
      if (rest_.starts_with("\\'") || knownAt(1)) loseTrack("after an escape in $'...'");
      return level().command.Add(copy(rest_.starts_with("\\\\") ? 2 : 1));
    }
    const std::string_view c = copy(1);
    c == "'" ? void(quote_ = Quote::kNone) : level().command.Add(c);
  }

  void scanDoubleQuotes() {
    const std::string_view c = copy(1);
    c == "\"" ? void(level().double_quoted = false) : level().command.Add(c);
  }

  // What means the same with and without double quotes around it. False when there is no such thing here.
  bool scanExpansion() {
    if (rest_[0] == '\\') {
      if (const std::string_view escape = copy(2); escape != "\\\n") level().command.Add(escape.substr(1));
    } else if (rest_[0] == '`') {
      level().command.Add(copy(1));
      quote_ = Quote::kBacktick;
    } else if (rest_[0] == '$') {
      scanDollar();
    } else {
      return false;
    }
    return true;
  }

  void scanDollar() {
    static const Regex positional(R"(^\$[0-9@*])"), name(R"(^\$[A-Za-z_]\w*)"), with_default(R"(^\$\{\w+:?[-=+?])"),
        assigning(R"(^\$\{(\w+):?=)");
    if (knownAt(1)) {
      out_ += '\\';
      level().command.Add(copy(1));
    } else if (rest_.starts_with("$((")) {
      enter(Nest::kArithmetic, 2, "inside $(( ))");
    } else if (rest_.starts_with("$(")) {
      enter(Nest::kSubstitution, 2);
      level().substitutes_output = true;
    } else if (rest_.starts_with("${")) {
      // Quotes protect a value only as an unquoted default: "${a:-"..."}" and ${a[...]} are read in other ways.
      // "${PAGER:=...}" assigns its default to the variable.
      // Unquoted, "${b:=...}" assigns the default, then expands the variable unquoted: split into words that are
      // globs, unless the word assigns, or the command is ":".
      scanHeldParameter();
      const auto assigned = assigning.Find(rest_);
      const bool split = assigned && !level().double_quoted && !level().command.InAssignment() &&
                         !(level().command.Name() == ":" && !level().command.AtName());
      const std::string evaluated = assigned ? evaluatedRefusal((*assigned)[1]) : "";
      const std::string refusal = assigned && RunsVariable((*assigned)[1])
                                      ? fmt::format("as the value of {}", (*assigned)[1])
                                  : !evaluated.empty() ? evaluated
                                  : split ? "inside a ${ } that assigns, whose value the shell splits and globs"
                                  : !level().double_quoted && with_default.Matches(rest_) ? ""
                                                                                          : "inside ${ }";
      enter(Nest::kParameter, 2, refusal);
      if (assigned) level().assigns = (*assigned)[1];
    } else if (rest_.starts_with("$[")) {
      enter(Nest::kOldArithmetic, 2, "inside $[ ]");
    } else if (rest_.starts_with("$'") && !level().double_quoted) {
      copy(2);
      level().command.MarkExpanded();
      quote_ = Quote::kDollarSingle;
    } else if (const auto match = name.Find(rest_); match || positional.Matches(rest_.substr(0, 2))) {
      const std::string_view text = match ? (*match)[0] : rest_.substr(0, 2);
      if (text.substr(1).starts_with(kVariableFileEnvPrefix) && file_reference_.empty()) {
        file_reference_ = fmt::format("${}", text.substr(1));
      }
      if (const std::string path = heldIn(text.substr(1)); !path.empty()) {
        reference(text.substr(1), path, level().double_quoted);
        copy(text.size());
      } else {
        level().command.AddExpansion(copy(text.size()));
      }
      if (level().double_quoted && knownAt(0)) out_ += "\"\"";  // or the value would lengthen the name
    } else {
      level().command.Add(copy(rest_.starts_with("$$") ? 2 : 1));
    }
  }

  // "${v}", "${v:-a}", "${1}" of a variable that holds a value is that value. bash evaluates the text of the variable
  // that "${!v}" names, and expands "${v@P}" as a prompt, which runs its "$( )".
  void scanHeldParameter() {
    static const Regex header(R"(^\$\{([!#]?)([A-Za-z_]\w*|[0-9]+|[@*])(@P)?)");
    const auto match = header.Find(rest_);
    if (!match) return;
    const std::string_view name = (*match)[2];
    const std::string path = heldIn(name);
    if (path.empty() || (*match)[1] == "#") return;
    const std::string through = path.starts_with('$') ? "" : fmt::format("through ${} ", name);
    if ((*match)[1] == "!") throw unsafeShell(path, through + "as the name that ${!...} expands, which bash evaluates");
    if (!(*match)[3].empty()) throw unsafeShell(path, through + "in ${...@P}, which bash expands as a prompt");
    reference(name, path, level().double_quoted);
  }

  // What lies between "${" and its "}": the name, then a subscript or an offset and length, which bash evaluates as
  // arithmetic, or a word.
  void scanParameter() {
    Level& here = level();
    const char c = rest_[0];
    const bool name_character = std::isalnum(static_cast<unsigned char>(c)) || Contains("_!#@*", {&c, 1});
    if (here.parameter_name && !name_character) {
      here.parameter_name = false;
      here.parameter_arithmetic = c == '[' || (c == ':' && !Contains("-=+?", rest_.substr(1, 1)));
    } else if (here.parameter_arithmetic && c == ']') {
      // "${a[i]:0:n}": an offset may follow the subscript.
      here.parameter_arithmetic = false;
      here.parameter_name = true;
    } else if (here.parameter_arithmetic) {
      scanArithmeticName();
    }
    if (copy(1) == "}") leave();
  }

  void scanUnquoted() {
    const char c = rest_[0];
    if (c == '\'' || c == '"') {
      level().command.Add(copy(1).substr(1));
      c == '"' ? void(level().double_quoted = true) : scanOpeningSingleQuote();
    } else if (level().nest == Nest::kParameter) {
      scanParameter();
    } else if (level().nest == Nest::kOldArithmetic) {
      scanOldArithmetic();
    } else if (c == '#' && !level().command.in_word() && level().nest != Nest::kArithmetic && lost_.empty()) {
      copy(rest_.find('\n'));
    } else if (!Contains(" \t\n;&|()<>", {&c, 1})) {
      if (inArithmetic()) scanArithmeticName();
      level().command.AddBare(copy(1)[0]);
    } else {
      // "<(" and ">(" begin a word, and "<<" loses track.
      const bool substitution = rest_.starts_with("<(") || rest_.starts_with(">(");
      if ((c == '<' || c == '>' || rest_.starts_with("&>")) && !substitution) level().command.Redirect(c == '<');
      if (rest_.starts_with("&>")) level().command.SplitRedirect();
      endWord();
      scanOperator();
    }
  }

  void endWord() {
    const bool assigns = level().command.AssignsVariable() || level().command.AssignsEnvironment();
    const std::string assigned = level().command.AssignedName();
    const Command::Ended ended = level().command.EndWord();
    const auto& [word, names_command, input_file, output_file, runs_file, shell_code, value] = ended;
    if (const auto [path, where] = level().command.LateRefusal(); !where.empty()) throw unsafeShell(path, where);
    // `v={{x}}`, `export v=$(echo {{x}})`: the variable holds the value from here on, whatever the branch.
    if (assigns && !value.empty()) held_.variables[assigned] = value;
    if (output_file || (!names_command && level().command.Name() == "tee" && !word.starts_with('-'))) {
      level().outputs.push_back(word);
    }
    endFileWord(ended, assigns ? assigned : "");
    static const Regex identifier(R"(^[A-Za-z_]\w*$)");
    if (!names_command && IsOneOf(level().command.Name(), {"read", "mapfile", "readarray"}) &&
        identifier.Matches(word)) {
      level().filled.push_back(word);
    }
    if (shell_code && value.empty()) checkShellCode(word);
    // The patterns of a case end in a ")" that closes nothing.
    if (names_command && word == "case" && levels_.size() > 1) loseTrack("after case inside $( )");
    if (names_command && word == "[[") level().in_test = true;
    // A coprocess reads what any later command writes to it.
    if (names_command && word == "coproc") loseTrack("after coproc");
    if (word == "]]") level().in_test = false;
    // dash expands the aliases that a script defines in the commands after it.
    if (std::string_view(word).substr(word.rfind('/') + 1) == "alias") {
      level().defines_aliases = true;
    } else if (level().defines_aliases && Contains(word, "=")) {
      aliases_.emplace(Cut(word, "=").before);
    }
    if (names_command && aliases_.contains(word)) level().command.MarkAliased();
    if (level().command.DeclaresEvaluated() && !word.starts_with('-') && !word.starts_with('+')) {
      evaluated_names_.emplace(word.substr(0, word.find_first_of("=[+")));
    }
    if (input_file && placed_ > level().values_before_input) level().input_value = last_value_;
    if (names_command && IsOneOf(word, {"{", "if", "while", "until", "for", "select", "case"})) ++level().groups;
    if (names_command && IsOneOf(word, {"}", "fi", "done", "esac"})) {
      --level().groups;
      closeGroup();
    }
  }

  // A file that the step wrote from a value holds it: `echo {{x}} > s.sh; sh s.sh` runs it as `sh -c {{x}}` would,
  // and so does `export BASH_ENV=s.sh`. What a command reads from it, `$(cat s.sh)`, is the value too.
  void endFileWord(const Command::Ended& ended, std::string_view assigned) {
    const std::string_view name = assigned.empty() ? std::string_view(ended.word) : Cut(ended.word, "=").after;
    const auto file = held_.files.find(lexicalFile(name));
    std::string path = file == held_.files.end() ? "" : file->second;
    if (!file_reference_.empty()) path = std::exchange(file_reference_, "");
    if (path.empty() || ended.output_file) return;
    if (ended.input_file) {
      level().input_value = path;
    } else if (ended.runs_file || (!assigned.empty() && RunsVariable(assigned))) {
      const std::string through = path.starts_with('$') ? "" : fmt::format("through the file {} ", name);
      throw unsafeShell(path, through + "where the file is run, or read as code");
    }
    if (!level().refusal.empty()) throw unsafeShell(path, level().refusal);
    if (first_value_.empty()) first_value_ = path;
    if (level().placed.empty()) level().placed = path;
    if (level().command_value.empty()) level().command_value = path;
  }

  static std::string lexicalFile(std::string_view word) {
    while (word.starts_with("./")) word.remove_prefix(2);
    return std::string(word);
  }

  // The code that eval or sh -c runs is read as the step is, with what the step has filled so far: `sh -c 'eval
  // "$ORVANE_VAR_X"'`.
  void checkShellCode(std::string_view code) {
    if (depth_ >= kMaxCodeDepth && Contains(code, "$")) {
      throw Error(ErrUnsafeShell, fmt::format("shell code nested more than {} deep cannot be checked", kMaxCodeDepth));
    }
    if (depth_ >= kMaxCodeDepth) return;
    Renderer inner(
        code, [](std::string_view) { return std::nullopt; }, held_);
    inner.depth_ = depth_ + 1;
    std::move(inner).Run();
  }

  // The pipe into a group ends with it.
  void closeGroup() {
    if (level().pipe_depth > level().depth()) level().pipe_depth = -1;
  }

  // What lies between "$[" and its "]", where subscripts hold brackets of their own.
  void scanOldArithmetic() {
    scanArithmeticName();
    const char c = copy(1)[0];
    if (c == '[') ++level().parentheses;
    if (c == ']' && --level().parentheses < 0) leave();
  }

  // In "${a:-'}" the quote is an ordinary character to some shells, and opens a string for others.
  void scanOpeningSingleQuote() {
    quote_ = Quote::kSingle;
    if (level().nest == Nest::kParameter && levels_.end()[-2].double_quoted) loseTrack("after a quote inside \"${ }\"");
  }

  void scanOperator() {
    const std::string_view pair = rest_.substr(0, 2);
    if (pair == "||" || pair == "|&") return endCommand(copy(2) == "|&" ? End::kPipe : End::kList);
    if (pair == "<<") loseTrack("in a heredoc");
    if (pair == "<(" || pair == ">(") return enter(Nest::kSubstitution, 2);
    if (pair == "((" && level().nest != Nest::kArithmetic) return enter(Nest::kArithmetic, 1, "inside (( ))");
    // dash reads "&>|" as "&" and then ">|", a redirect too.
    if (rest_.starts_with("&>|")) return void(copy(3));
    if (IsOneOf(pair, {">&", "<&", ">|", "&>"})) return void(copy(2));
    const char c = copy(1)[0];
    if (c == '<') level().values_before_input = placed_;
    // After "|", "&&" or "||" the command may begin on another line.
    if (c == ' ' || c == '\t' || c == '<' || c == '>' || (c == '\n' && level().command.empty())) return;
    endCommand(c == '|' ? End::kPipe : c == '(' ? End::kOpen : c == ')' ? End::kClose : End::kList);
    if (c == '(') ++level().parentheses;
    if (c == ')' && --level().parentheses < 0 && levels_.size() > 1) return leave();
    if (c == ')') closeGroup();
  }

  // A value anywhere before "| sh" may reach the input that the shell runs, however the command before it is written.
  void endCommand(End end) {
    Level& here = level();
    const std::string_view reader = here.command.InputReader();
    // The command's own words reach no input of its own: `| sh -s -- {{x}}`.
    if (here.piped() && !here.value_before.empty()) {
      if (!reader.empty()) throw unsafeShell(here.value_before, fmt::format("before a pipe into {}", reader));
      if (here.command.RunsWhatItReads()) throw unsafeShell(here.value_before, "before a pipe into xargs");
    }
    holdWhatTheCommandFills();
    if (!reader.empty() && !here.input_value.empty()) {
      throw unsafeShell(here.input_value, fmt::format("as the input of {}", reader));
    }
    if (here.command.RunsWhatItReads()) {
      const std::string file = FirstNonEmpty({here.input_value, here.command.ArgumentsFileValue()});
      if (!file.empty()) throw unsafeShell(file, "as the input of xargs");
    }
    if (!reader.empty() && here.written_later) loseTrack("after a >( ) that runs what it reads");
    here.command = {};
    here.input_value.clear();
    here.command_value.clear();
    here.outputs.clear();
    here.value_before = first_value_;
    here.defines_aliases = false;
    if (end == End::kPipe) {
      here.pipe_depth = here.pipe_depth < 0 ? here.depth() : std::min(here.pipe_depth, here.depth());
    } else if (end == End::kList && here.pipe_depth >= here.depth()) {
      here.pipe_depth = -1;
    }
  }

  // The variables that for, select and printf -v set, the positional parameters that set sets, the variables that read
  // and mapfile fill, and the files that the command writes hold the values of its words, or of what it reads from a
  // file or a pipe.
  void holdWhatTheCommandFills() {
    Level& here = level();
    const std::string value =
        FirstNonEmpty({here.command_value, here.input_value, here.piped() ? here.value_before : ""});
    const std::vector<std::string> filled = std::exchange(here.filled, {});
    if (value.empty()) return;
    if (!here.command.SetName().empty()) held_.variables[here.command.SetName()] = value;
    if (here.command.Name() == "set") held_.variables["@"] = value;
    for (const std::string& file : here.outputs) held_.files[lexicalFile(file)] = value;
    if (IsOneOf(here.command.Name(), {"read", "mapfile", "readarray"})) {
      for (const std::string& name : filled) held_.variables[name] = value;
      held_.variables[here.command.Name() == "read" ? "REPLY" : "MAPFILE"] = value;
    }
  }

  void enter(Nest nest, size_t opener_size, std::string_view refusal = "") {
    // "(( ))" is a command of its own; the others are a part of a word.
    const bool command = rest_.starts_with("((");
    // `n=$(echo {{x}})` assigns the value as `n={{x}}` does.
    const std::string evaluated = evaluatedRefusalOfLevel();
    if (!evaluated.empty()) refusal = evaluated;
    if (!refusalOfLevel(!command).empty()) refusal = refusalOfLevel(!command);
    const std::string_view opener = copy(opener_size);
    if (opener != "(") level().command.AddExpansion("$");
    // What a substitution runs reads the input of the command around it, and ">( )" reads what that command writes.
    const bool reads_pipe = level().piped() || opener == ">(";
    levels_.push_back({.nest = nest,
                       .refusal = std::string(refusal),
                       .reads_pipe = reads_pipe,
                       .written_later = opener == ">(",
                       .value_before = first_value_});
  }

  // Ends a "$( )", "<( )", "${ }" or "$[ ]": a value in it is in the word of the command around it too, which may
  // assign it before make (`V=$(echo {{x}}) make`) or name the file of xargs -a (`xargs -a <(echo {{x}}) sh -c`).
  void leave() {
    const std::string placed = std::move(level().placed);
    const std::string assigns = std::move(level().assigns);
    const bool substitutes_output = level().substitutes_output;
    levels_.pop_back();
    if (placed.empty()) return;
    if (!assigns.empty()) held_.variables[assigns] = placed;
    // What "$( )" writes is not known before the run: among the options of a program that the tables know, it could
    // begin one, as a variable that holds a value could.
    if (substitutes_output && level().command.KnownOptions()) {
      throw unsafeShell(
          placed, fmt::format("in a $( ) among the options of {} (put it after \"--\")", level().command.OptionsOf()));
    }
    level().command.Placed(placed);
    if (level().placed.empty()) level().placed = placed;
  }

  void loseTrack(std::string_view where) {
    if (lost_.empty()) lost_ = where;
  }

  static constexpr int kMaxCodeDepth = 8;  // of sh -c within sh -c

  std::string_view rest_;
  const Values values_;
  Held held_;
  int depth_ = 0;
  std::string file_reference_;  // "$ORVANE_VAR_FILE_..." in the word being read
  std::string out_;
  std::vector<Level> levels_{1};
  Quote quote_ = Quote::kNone;
  std::string_view lost_;                               // once set, the quoting of all that follows is unknown
  std::set<std::string, std::less<>> aliases_;          // the names that the script has defined as aliases
  std::set<std::string, std::less<>> evaluated_names_;  // and as integers or references
  std::string first_value_;                             // the path of the first placeholder that has a value
  std::string last_value_;                              // and of the last
  size_t placed_ = 0;                                   // placed so far
};

}  // namespace

std::string RenderShell(std::string_view command, const Scope& scope) {
  return Renderer(command, [&](std::string_view path) { return scope.Lookup(path); }).Run();
}

void CheckShell(std::string_view command) {
  Renderer(command, [](std::string_view) { return "x"; }).Run();
}

std::string EnvNameOf(std::string_view variable) {
  static const Regex others("[^a-z0-9]+");
  return std::string(kVariableEnvPrefix) + ToUpper(others.ReplaceAll(ToLower(variable), "_"));
}

Variables ShellEnv(const Variables& variables) {
  Variables env;
  size_t total = 0;
  for (const auto& [name, value] : variables) {
    if (value.size() > kShellVarMaxBytes) {
      throw Error("variable {} is {} KB, over the {} KB limit for shell steps", Quote(name),
                  (value.size() + 1023) / 1024, kShellVarMaxBytes / 1024);
    }
    if ((total += value.size()) > kShellEnvMaxBytes) {
      throw Error("variables are over {} KB in total, the limit for shell steps (at {})", kShellEnvMaxBytes / 1024,
                  Quote(name));
    }
    env[EnvNameOf(name)] = value;
  }
  return env;
}

}  // namespace orvane::flow
