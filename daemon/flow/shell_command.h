// The words of one simple command, as far as they tell whether a value that stands among them would run as code. Used
// by the shell renderer alone, on its own thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::flow {

// A program that takes code in some of its options, or as its first argument: an interpreter, awk, env -S, su -c.
struct CodeRunner;

class Command {
 public:
  struct Ended {
    std::string word;
    bool names_command = false;  // it stood where a command's name does
  };

  void Add(std::string_view text);

  // An unquoted character. After a name, or in place of a command, "[" opens a subscript that bash evaluates as
  // arithmetic, which runs the "$( )" in "a[$(...)]".
  void AddBare(char c);

  bool in_word() const { return word_.has_value(); }

  // Why no value may stand here; empty when one may. The text lasts as long as the command is not changed.
  std::string_view refusal() const;

  Ended EndWord();

  // The shell or interpreter that the command is, when it reads its program from standard input; empty when none.
  // Final once the command's last word has ended.
  std::string_view InputReader() const { return input_reader_; }

 private:
  // What the word that is being read is to the program whose options are being read.
  enum class Role { kOption, kArgument, kCode };

  bool isCodeOption(std::string_view word) const;
  std::string_view runnerRefusal() const;
  void endRunnerWord(std::string_view word, std::string_view base, Role role, bool names_command);
  void readOption(std::string_view word);

  std::optional<std::string> word_;
  bool argument_next_ = false, shell_ = false, code_ = false, declares_ = false, subscript_ = false;
  bool reads_ = false, names_variable_ = false,
       name_next_ = false;  // whose arguments, or whose next one, name variables
  std::string_view evaluator_;

  const CodeRunner* runner_ = nullptr;                // whose options are being read
  std::string runner_name_;                           // as the command names it
  bool program_next_ = false;                         // the next word that is no option is the runner's program
  bool options_end_after_ = false;                    // with the argument that the next word is
  int operands_left_ = 0;                             // before the runner's program
  std::string input_reader_;                          // as `InputReader()` names it
  bool input_forced_ = false;                         // whatever its arguments
  Role next_ = Role::kOption, role_ = Role::kOption;  // of the next word, and of the current one
  std::string code_where_;                            // what runs the next word, or the current one, as code
  mutable std::string refusal_;                       // the last refusal, which `refusal()` names
};

}  // namespace orvane::flow
