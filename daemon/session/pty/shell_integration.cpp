/*
 * Hands zsh a start-up directory of its own through ZDOTDIR and later picks the announced commands
 * out of the terminal's output. The files written there first source the user's own, then install
 * a preexec hook that prints each command inside an OSC sequence. Feed is a state machine whose
 * state and partial body outlast the call, so a sequence may be cut between any two bytes.
 */
#include "session/pty/shell_integration.h"

#include "base/files.h"
#include "base/log.h"

namespace orvane::session {
namespace {

constexpr size_t kMaxBodyBytes = 8192;
constexpr std::string_view kAnnouncement = "7133;C;";
constexpr char kEscape = '\x1b';

constexpr std::string_view kZshenv = R"zsh(ORVANE_USER_ZDOTDIR="${ORVANE_USER_ZDOTDIR:-$HOME}"
if [[ -f "$ORVANE_USER_ZDOTDIR/.zshenv" ]]; then source "$ORVANE_USER_ZDOTDIR/.zshenv"; fi
)zsh";

// The fallback to preexec_functions covers a zsh where add-zsh-hook can't be loaded.
constexpr std::string_view kZshrcHook = R"zsh(
__mirel_preexec() { printf '\e]7133;C;%s\a' "$1" }
autoload -Uz add-zsh-hook 2>/dev/null
add-zsh-hook preexec __mirel_preexec 2>/dev/null || preexec_functions+=(__mirel_preexec)

# Возвращаем ZDOTDIR пользователя, чтобы вложенные шеллы и инструменты не видели каталог интеграции.
if [[ "${ORVANE_USER_ZDOTDIR:-$HOME}" == "$HOME" ]]; then
  unset ZDOTDIR
else
  export ZDOTDIR="$ORVANE_USER_ZDOTDIR"
fi
)zsh";

// Where the bracket of the first OSC introducer ("\x1b]") that starts at `from` or after it lies, or npos. Coloured
// output holds an escape every few bytes and a bracket seldom, so this looks for the bracket and then behind it.
size_t findIntroducer(std::string_view output, size_t from) {
  // A bracket at `from` itself doesn't count: an escape that ended the previous piece is held in
  // the scanner's state, not looked up here.
  for (size_t at = from; (at = output.find(']', at)) != output.npos; ++at) {
    if (at > from && output[at - 1] == kEscape) return at;
  }
  return output.npos;
}

std::string sourceUsersOwn(std::string_view name) {
  return fmt::format("if [[ -f {0} ]]; then source {0}; fi\n",
                     fmt::format("\"${{ORVANE_USER_ZDOTDIR:-$HOME}}/{}\"", name));
}

// Atomically, since another window's zsh may be reading them.
void writeZshFiles(const Path& directory) {
  MakeDirs(directory);
  WriteFileAtomic(directory / ".zshenv", kZshenv);
  WriteFileAtomic(directory / ".zprofile", sourceUsersOwn(".zprofile"));
  // Once .zshrc has put ZDOTDIR back, zsh looks for .zlogin in the user's directory; this one
  // serves a login shell that isn't interactive and so skips .zshrc.
  WriteFileAtomic(directory / ".zlogin", sourceUsersOwn(".zlogin"));
  WriteFileAtomic(directory / ".zshrc", sourceUsersOwn(".zshrc").append(kZshrcHook));
}

}  // namespace

Env ShellIntegrationEnv(const Path& data_dir, const Strings& argv) {
  if (argv.empty() || BaseName(argv[0]) != "zsh") return {};
  const Path directory = data_dir / "shellintegration";
  // A failure costs only the last command: the window starts without the variables.
  if (const auto error = Try([&] { writeZshFiles(directory); })) {
    log::Warn("shell integration отключена", "err", *error);
    return {};
  }
  return {"ZDOTDIR=" + directory.native(), "ORVANE_USER_ZDOTDIR=" + FirstNonEmpty({GetEnv("ZDOTDIR"), GetEnv("HOME")})};
}

std::optional<std::string> CommandScanner::Feed(std::string_view output) {
  std::optional<std::string> command;
  const auto take = [&] {
    // Other OSC sequences, such as titles, are dropped here. "7133;C;ls" gives "ls", and a later
    // announcement in the same piece replaces it.
    if (body_.starts_with(kAnnouncement)) command = RepairUtf8(TrimPrefix(body_, kAnnouncement));
  };
  for (size_t at = 0; at < output.size(); ++at) {
    if (state_ == State::kGround) {
      if ((at = findIntroducer(output, at)) == output.npos) {
        // With "\x1b" at the end of one piece and "]7133;C;ls\a" in the next, only this state
        // links the two.
        if (output.back() == kEscape) state_ = State::kEscape;
        break;
      }
      state_ = State::kBody;
      body_.clear();
      continue;
    }
    const char c = output[at];
    if (c == kEscape && state_ != State::kTerminator) {
      state_ = state_ == State::kBody ? State::kTerminator : State::kEscape;
    } else if (state_ == State::kEscape) {
      state_ = c == ']' ? State::kBody : State::kGround;
      body_.clear();
    } else if (state_ == State::kBody && c != '\a') {
      body_ += c;
      // The announcement counts too, so a command of up to 8185 bytes fits; a longer one is
      // dropped whole, and its remainder is scanned as plain output.
      if (body_.size() > kMaxBodyBytes) state_ = State::kGround;
    } else {
      // BEL ends a body at once, an escape only together with a backslash; any other byte after
      // the escape discards the body.
      if (state_ == State::kBody || c == '\\') take();
      state_ = State::kGround;
    }
  }
  return command;
}

}  // namespace orvane::session
