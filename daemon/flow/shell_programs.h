// What the shell renderer knows of the programs that run a value: the options, arguments and environment variables in
// which one becomes code. Constant tables, read by any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::flow {

// A word of the tables below. GCC 12 cannot build a list of string_views from literals at compile time, as its
// constructor from a literal fails there, and a table that holds such a list was built at start instead, in every
// process of the executable: a window's supervisor wrote some 80 kB of them that it never reads.
struct Word : std::string_view {
  constexpr Word(const char* text) : std::string_view(text, lengthOf(text)) {}

 private:
  static constexpr size_t lengthOf(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
  }
};
using WordList = std::initializer_list<Word>;

// A program that takes code in some of its options, or as its first argument: an interpreter, awk, env -S, su -c.
// A value that stands among its options is refused, since it could begin with "-" and become one that takes code.
struct CodeRunner {
  const char* name;               // a pattern of base names, which may end in a version: python3.11
  std::string_view code_letters;  // such a short option takes code, or a file of it: the rest of its word, or the next
  WordList code_options;          // long options that do the same, after "=" or in the next word
  std::string_view argument_letters;  // such a short option takes the next word, or the rest of its own, as data
  // Such a code letter takes a setting, which may be code, and leaves the program to come: awk's -W source=...
  std::string_view setting_letters = "";
  // Long options that stand for such a letter: {"file", "f"}. One that stands for a code letter takes code.
  std::initializer_list<std::pair<Word, Word>> long_letters = {};
  std::string_view final_letters = "";  // after the argument of such an option, the program's options end
  // Such a short option takes the rest of its word as its argument, if any, and never the next word: nsenter -m. After
  // one of `program_letters`, the next word is a program that it runs: gdb --args.
  std::string_view optional_letters = "", program_letters = "";
  bool program_first = false;       // its first word that is no option is a program
  bool code_keeps_program = false;  // the code of its options comes besides that program, not in its place: gdb -ex
  bool permutes = false;            // its options may follow words that are none
  int operands = 0;                 // words that are no option and come before the program
  bool runs_command = false;        // its program is a command, which it runs
  bool reads_input = false;         // given no program, it reads one from its standard input
  bool input_always = false;        // it reads commands from its input whatever its arguments: ed, gdb
  bool plus_code = false;           // a word that begins with "+" is code
  bool plus_options = false;        // a word that begins with "+" is an option too, as for the shells: +x, +c
  bool single_dash = false;         // "-name" is a long option too, as for gdb and sqlite3
  bool whole_words = false;         // each word is one option, which its first letter names: ip -json, -f inet
  bool exact_long = false;          // long options are never abbreviated
  bool arguments_code = false;      // after its operands, each word that is no option is code: make, git config
  bool environment_code = false;    // it takes the variables of its environment for its own: make, cmake
  // Such a short option, or a long one of `input_options`, makes it read code from its input after its script or its
  // code: python3 -i, node -i, perl -d.
  std::string_view input_letters = "";
  WordList input_options = {};
  // Such a short option loops over the files that its words name, opened in a way that runs a name that ends in "|":
  // perl -n and -p.
  std::string_view loop_letters = "";
  // Such an option of `argument_letters` takes an assignment, NAME=value, to the environment of what it runs, where a
  // name such as BASH_ENV runs the value: strace -E, docker run -e.
  std::string_view environment_letters = "";
  bool shell_after_dashes = false;        // unless given code, it hands the words after its "--" to a shell: su, capsh
  std::string_view command_letters = "";  // after such an option, the word after its "--" is a program: runuser -u
  bool passes_dashes = false;             // it hands the words after its "--" to a program that may run them: cmake
  std::span<const CodeRunner> subcommands = {};  // its first word that is no option may name one, whose options follow
  std::string_view module_letter = "";           // such an option names a module, which `modules` may know
  std::span<const CodeRunner> modules = {};      // whose options and arguments follow
  // Its words are its own subcommands and their arguments, which name none of the programs of the tables: the "view"
  // of `gh pr view` is no vim. Only the runners among `subcommands` run a program.
  bool own_words = false;
};

// The runner that a command's base name, or a subcommand's name among `runners`, is; null when none.
const CodeRunner* RunnerNamed(std::string_view base, std::span<const CodeRunner> runners);
const CodeRunner* RunnerNamed(std::string_view base);

// The same for a program that a command runs, which may have the name that a system installs it under:
// `FamilyName`.
const CodeRunner* InstalledRunnerNamed(std::string_view base);

// The name of the program's family, without the variant, target or version under which a system installs it:
// "vim.basic" gives "vim", "perl5.36-x86_64-linux-gnu" gives "perl5.36" and "x86_64-linux-gnu-gcc-12" gives "gcc".
std::string FamilyName(std::string_view base);

// Whether the program is a shell, which runs the code of its -c: sh, bash, rzsh, ksh93, busybox's ash.
bool IsShell(std::string_view base);

struct Option {
  bool takes_code = false, takes_argument = false;  // in the next word
  std::string code_name;                            // the option that takes code, with its dashes
  std::string_view letter;                          // of a short option that takes code or an argument
  bool reads_input = false;      // the program reads code from its input: `CodeRunner::input_letters`
  std::string_view loop_letter;  // one of `CodeRunner::loop_letters` that the word holds
  bool environment = false;      // it takes an assignment: `CodeRunner::environment_letters`
  bool setting = false;          // its code is a setting: `CodeRunner::setting_letters`
};

// What "-abc", "--long" or "--long=value" is to that runner. `Option::code_name` without `takes_code` is an option
// whose code stands in the word itself.
Option OptionOf(const CodeRunner& runner, std::string_view word);

// Whether a program runs the value of the environment variable of that name, or loads code that it names: PAGER,
// GIT_SSH_COMMAND, BASH_ENV, LD_PRELOAD.
bool RunsVariable(std::string_view name);

// Whether a program takes each of its arguments as data and runs none of them, whatever they are: echo, grep, cp. The
// words after such a program's name name no program.
bool TakesDataAlone(std::string_view base);

// Whether a program's options only change what it reads and what it writes to its output, so that words that xargs
// appends may be any: echo, printf, grep, cat. rm, cp and their kind are not, since -r or -t would change what they do.
bool HasHarmlessOptions(std::string_view base);

}  // namespace orvane::flow
