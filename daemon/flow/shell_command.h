// The words of one simple command, as far as they tell whether a value that stands among them would run as code. Used
// by the shell renderer alone, on its own thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::flow {

struct CodeRunner;
struct Option;

class Command {
 public:
  struct Ended {
    std::string word;
    bool names_command = false;  // it stood where a command's name does
    bool input_file = false;     // it was the file of a "<"
    bool output_file = false;    // or of a ">", ">>" or "&>"
    bool runs_file = false;      // the file that it names would be run, or read as code, where it stood
    bool shell_code = false;  // it was code for the shell itself, or for a shell that the command starts: eval, sh -c
    std::string value;        // the path of the first value placed in it, if any
  };

  void Add(std::string_view text);

  // Text that an expansion gives, which may be empty: "$a", the "$" of "$( )".
  void AddExpansion(std::string_view text);

  // An unquoted character. After a name, or in place of a command, "[" opens a subscript that bash evaluates as
  // arithmetic, which runs the "$( )" in "a[$(...)]".
  void AddBare(char c);

  // The word being read comes from an expansion, such as $'...', even if no "$" is left in it.
  void MarkExpanded();

  // The command's name is an alias that the script defined, which may run its words: alias e=eval.
  void MarkAliased();

  // A redirect operator: the next word is its file, which is no argument of the program. A number just before it is
  // the descriptor, and no word either.
  void Redirect(bool input);

  // "&>", which bash reads as a redirect of both outputs, and dash as "&", which ends the command, and then ">": the
  // words after its file begin another command in dash.
  void SplitRedirect() { split_redirect_ = true; }

  bool in_word() const { return word_.has_value(); }
  bool empty() const { return !started_; }

  // Why no value may stand here; empty when one may. The text lasts as long as the command is not changed.
  std::string_view refusal() const;

  // Whether a word that begins here would name the command.
  bool AtName() const;

  // Whether a value, placed where the text of the word being read is still empty, would be read as an option of the
  // program, since it begins with "-" (or "+", for the programs that take such options): nothing but expansions and
  // quotes before it, no "--" since the program's name, and a program that reads its options, as all do but those whose
  // options only change what they print. `KnownOptions` says the same of a program that the tables know, which
  // reads its options there whatever the value.
  bool OptionPlace(std::string_view value) const;
  bool KnownOptions() const;

  // Whether a word that begins here, or the word being read, is one that the shell neither splits nor globs: an
  // assignment, or the file of a redirect.
  bool SplitsNothing() const;

  // Whether the word being read assigns to the variable that `AssignedName` names, before the command or as an
  // argument of export, declare, local or readonly.
  bool AssignsVariable() const;

  // Whether the word being read assigns to the environment of the program that a prefix runs: `env v={{x}} sh`.
  bool AssignsEnvironment() const;

  // Inside the subscript of an array, which bash evaluates as arithmetic.
  bool InSubscript() const { return subscript_; }

  // The program whose options are being read, for messages.
  std::string_view OptionsOf() const { return runner_ ? std::string_view(runner_name_) : std::string_view(name_); }

  // Whether the word being read assigns to a variable before the command, where the shell splits nothing.
  bool InAssignment() const;

  // The command's name, once read: ":" takes its arguments for nothing.
  const std::string& Name() const { return name_; }

  // The variable that the word being read assigns to, before the command or as an argument of export or declare; empty
  // when none.
  std::string AssignedName() const;

  // Whether the command is a declaration that makes its names integers or references, whose values bash evaluates:
  // declare -i, local -n.
  bool DeclaresEvaluated() const { return evaluates_; }

  // The variable that the command itself sets to its words, as for and select do, and printf -v; empty when none.
  const std::string& SetName() const { return set_name_; }

  // A value, of that path, was placed in the word being read.
  void Placed(std::string_view path);

  // A value that the words after it showed to be code: one placed in an assignment before the program, which the
  // program turned out to run, as make does with its variables, or one that begins printf's first argument once another
  // follows, which bash then takes for its -v. The path of the value, and why; empty when none.
  std::pair<std::string_view, std::string_view> LateRefusal() const {
    if (!environment_refusal_.empty()) return {environment_value_, environment_refusal_};
    return {option_value_, option_refusal_};
  }

  Ended EndWord();

  // The shell or interpreter that the command is, when it reads its program from standard input; empty when none.
  // Final once the command's last word has ended.
  std::string_view InputReader() const { return input_reader_; }

  // Whether xargs makes what the command reads into words of a program that would run a value among them as code.
  // Final once the command's last word has ended.
  bool RunsWhatItReads() const;

  // The path of a value in the file whose lines xargs makes into words: `xargs -a file`. Empty when none.
  std::string_view ArgumentsFileValue() const { return arguments_file_value_; }

 private:
  // What the word that is being read is to the program whose options are being read.
  enum class Role { kOption, kArgument, kCode, kEnvironment };

  bool isCodeOption(std::string_view word) const;
  bool runsFileHere() const;
  bool beginsOption() const;
  bool isRunnerOption(std::string_view word) const;
  std::string_view refusalIn(std::string& scratch) const;
  std::string_view runnerRefusal(std::string& scratch) const;
  bool endRunnerWord(std::string_view word, std::string_view base, Role role, bool names_command);
  void enterRunner(const CodeRunner& runner, std::string_view name);
  void endOptions();
  bool enterSubcommand(std::string_view word);
  bool enterModule(std::string_view name);
  void readReplaceOption(std::string_view word, const Option& option);
  void readEvaluatorWord(std::string_view word, std::string_view base);
  // The command reads its input as code: whatever its arguments, or unless they name a script.
  void readsInput(std::string_view reader, bool whatever_its_arguments);
  void readOption(std::string_view word);
  void readNameOptions(std::string_view word);

  std::optional<std::string> word_;
  bool literal_ = false;          // the word being read holds text that is no expansion
  std::string word_value_;        // the path of the first value placed in it
  bool starts_file_run_ = false;  // a file that it names would be run where it began: `Ended::runs_file`
  bool dashes_ = false;           // "--" has ended the options of the program
  bool harmless_ = false;         // whose options only change what it prints: `HasHarmlessOptions`
  bool shell_code_ = false;       // its words are code for a shell: eval, sh -c
  std::string name_;              // as `Name()` names it
  bool started_ = false, expanded_ = false;
  bool redirect_next_ = false, redirect_input_ = false;  // the next word is a redirect's file
  bool target_ = false, target_input_ = false;           // the word being read is one
  bool argument_next_ = false, shell_ = false, code_ = false, declares_ = false, subscript_ = false;
  bool data_ = false;                       // the program takes its arguments as data alone
  bool evaluates_ = false;                  // as `DeclaresEvaluated()` says
  std::string set_name_;                    // as `SetName()` names it
  bool loop_name_next_ = false;             // the next word names the variable of for or select
  bool reads_ = false, name_next_ = false;  // whose arguments, or whose next one, name variables
  std::string_view name_option_;            // the option whose argument names a variable: printf -v, wait -p
  bool name_options_ = false;   // bash still reads that program's options, so a word that a value begins may be one
  bool options_alone_ = false;  // printf reads -v only with a format after it, so its options are one only then
  std::string option_value_;    // the path of a value that begins such a word of printf
  int words_after_option_value_ = -1;
  std::string_view option_refusal_;  // as `LateRefusal()` names it
  bool builtin_ = false;  // the command's name was builtin, whose "--" leaves the next word to name the command
  bool split_redirect_ = false, after_split_ = false;  // the file of "&>" is next, or has been read
  std::string_view evaluator_;
  std::string exec_next_, exec_word_;  // what runs the next word, or the current one, as a program: find -exec

  const CodeRunner* runner_ = nullptr;  // whose options are being read
  std::string runner_name_;             // as the command names it
  bool program_next_ = false;           // the next word that is no option is the runner's program
  bool script_next_ = false;            // or the file of its program, for an interpreter
  bool chose_subcommand_ = false;       // the runner's first word that is no option has been read
  bool module_next_ = false;            // the next word names the runner's module: python3 -m
  bool options_end_after_ = false;      // with the argument that the next word is
  int operands_left_ = 0;               // before the runner's program
  std::string arguments_code_;          // why the runner's words that are no option are code
  std::string input_reader_;            // as `InputReader()` names it
  bool input_forced_ = false;           // whatever its arguments
  bool xargs_ = false, replaces_ = false, runner_after_xargs_ = false;
  std::string replace_;            // the string of xargs -I, once known
  bool replace_next_ = false;      // which the next word is
  bool replaced_code_ = false;     // a word that holds it would be refused as a value
  bool command_next_ = false;      // the word after a prefix's "--" is its program
  bool assignments_next_ = false;  // or an assignment before it, for env and sudo take them after "--" too
  std::string_view git_setting_;   // an assignment makes git run its arguments: GIT_ALLOW_PROTOCOL=ext, and why
  bool options_ended_ = false;     // by the runner's "--", before operands that come before its program
  bool code_given_ = false;        // the runner was given code in an option
  bool command_after_ = false;     // the runner's "--" comes before its program: runuser -u
  std::string files_code_;         // why the files that the runner's words name are code: perl -n
  std::string xargs_program_;      // the program that xargs runs, as far as it is known
  bool xargs_dashes_ = false;      // whose options have ended
  bool arguments_file_next_ = false, arguments_file_ = false;  // the next word, or this one, is the file of xargs -a
  std::string arguments_file_value_;                           // as `ArgumentsFileValue()` names it
  std::string environment_value_, environment_refusal_;        // as `LateRefusal()` names them
  Role next_ = Role::kOption, role_ = Role::kOption;           // of the next word, and of the current one
  std::string code_where_;                                     // what runs the next word, or the current one, as code
  std::string code_reader_;                                    // and the program that reads that code
  std::string assignment_where_;  // the option whose argument, the next word or the current one, is an assignment
  mutable std::string refusal_;   // the last refusal, which `refusal()` names
};

}  // namespace orvane::flow
