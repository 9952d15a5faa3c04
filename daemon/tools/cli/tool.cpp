/*
 * Dispatches the first word of an `orvane` command line to its tool and passes on the exit status.
 * The automation, team, plugin and mcp commands go to their own functions, while note and
 * checkpoint are handled here by one routine driven by a WindowText record. The overload without a
 * Console wraps the process's streams and environment and calls the other one, so tests can supply
 * their own.
 */
#include "tools/cli/tool.h"

#include <unistd.h>

#include "session/notes.h"
#include "tools/context.h"
#include "tools/wording.h"

namespace orvane::tools {
namespace {

constexpr std::string_view kUsage = R"(usage: orvane note [text…]   (empty clears the note; no arguments shows it)
       orvane checkpoint [text…]   (this window's status line; - clears; no arguments shows it)
       orvane automation propose|list|status|run …   (orvane automation --help)
       orvane team list|get|create|update|delete …   (orvane team --help)
       orvane plugin install|uninstall|status [--agent grok|agy|all]   (Orvane tools for grok and agy))";

// One of the two short texts of a window.
struct WindowText {
  std::string_view command;
  std::string (*read)(const Path& data_dir, std::string_view id);
  void (*write)(const Path& data_dir, std::string_view id, std::string_view text);
};
constexpr WindowText kNote{"note", session::ReadNote, session::WriteNote};
// ReadCheckpoint returns a record of which only the text is wanted. The lambda captures nothing,
// so it still converts to the plain function pointer in WindowText.
constexpr WindowText kCheckpoint{
    "checkpoint", [](const Path& data_dir, std::string_view id) { return session::ReadCheckpoint(data_dir, id).text; },
    session::WriteCheckpoint};

int runWindowText(const WindowText& kind, const Strings& words, const Console& console) {
  const auto tool = AutomationCtx::FromEnv(console.env);
  // Both ids are needed to find the text's file, so a call outside a window ends here as a usage
  // error, before any read or write.
  if (!tool.InWindow()) {
    return console.Fail(kExitUsage,
                        fmt::format("orvane {}: {} (ORVANE_SESSION_ID is not set)", kind.command, ErrNotInWindow.text));
  }
  if (words.empty()) {
    // For an empty text nothing is printed, not even the newline.
    console.Print(Mention("", kind.read(tool.data_dir, tool.session_id), "\n"));
    return 0;
  }
  const std::string text = Join(words, " ");
  const auto error = Try([&] {
    // Only a text that is exactly `-` or `--clear` clears; `- x` is joined to "- x" and stored. A
    // failing write becomes a message and kExitFailed instead of an exception that leaves the
    // tool.
    kind.write(tool.data_dir, tool.session_id, IsOneOf(text, {"-", "--clear"}) ? "" : text);
  });
  return error ? console.Fail(kExitFailed, fmt::format("orvane {}: {}", kind.command, *error)) : 0;
}

}  // namespace

int RunTool(const Strings& words) {
  Stream in = Stream::Standard(STDIN_FILENO), out = Stream::Standard(STDOUT_FILENO),
         err = Stream::Standard(STDERR_FILENO);
  return RunTool(words, {in, out, err, CurrentEnv()});
}

int RunTool(const Strings& words, const Console& console) {
  // Must come first: front() and begin() + 1 below are undefined for an empty list.
  if (words.empty()) return console.Fail(kExitUsage, kUsage);
  const std::string& command = words.front();
  const Strings rest(words.begin() + 1, words.end());
  if (command == kCheckpoint.command) return runWindowText(kCheckpoint, rest, console);
  if (command == kNote.command) return runWindowText(kNote, rest, console);
  if (command == "automation") return RunAutomationTool(rest, console);
  if (command == "team") return RunTeamTool(rest, console);
  if (command == "plugin") return RunPluginTool(rest, console);
  if (command == "mcp") return RunMCP(rest, console);
  return console.Fail(kExitUsage, kUsage);
}

}  // namespace orvane::tools
