// A scripted stand-in for Claude Code. Its arguments choose how it talks, as the real one's do: as a chat
// (--input-format stream-json), headless (-p) or in a terminal, one prompt a line. In each it keeps a transcript with
// token usage under ~/.claude/projects, and honours --resume, --session-id and --fork-session.
//
// Installed as another agent, and started as that agent is for a chat ("acp", or "agent --no-leader stdio"), it speaks
// the Agent Client Protocol instead: it answers initialize, session/new, session/resume and session/set_config_option
// (a "model" of "default" or "small"), plays each session/prompt as a turn that session/cancel ends, shows what it
// says as session/update notifications, and asks with session/request_permission.
//
// A script is a list of rules. The first whose text occurs in the prompt is played; without one it says "echo: " and
// the prompt. The lines of a prompt that begin with "!" are played as steps instead, so most tests need no script.
//
//   on start            played once, before the first prompt
//     stderr starting
//   on request session/new   in the Agent Client Protocol, played on that request before it is answered
//     hang
//   on deploy
//     ask Bash
//     say Done.
//   on *                any prompt
//     fail overloaded
//
//   say TEXT       answers; the last answer is also a headless run's result. "\n" is a line feed in every step.
//   think TEXT     reasons
//   cut TEXT       in a chat, streams the start of an answer that breaks off, as Claude Code shows a call that it makes
//                  again: the turn's result counts that call's usage too, and the transcript keeps nothing of it
//   big BYTES      answers with that many bytes
//   whole BYTES    the same, but a chat gets it whole, not streamed in parts first: one event of the chat's log
//   bash COMMAND   a Bash tool call that really runs, in the window's environment
//   sh COMMAND     runs it unseen
//   ask TOOL       in a chat, asks permission and says the decision's JSON; "AskUserQuestion" asks a question
//                  (in the Agent Client Protocol: the outcome's JSON, of options allow_once, allow_always, reject_once)
//   wait FILE      until that file exists (a relative one in the home folder), or the turn is cancelled
//   hang           until the turn is cancelled; on start, or on a request, for good
//   deaf LINES     on start: a chat reads only that many lines of its input, then none
//   deaf LINES FILE  the same, until that file exists (a relative one in the home folder)
//   result JSON    adds members to the turn's result, such as {"structured_output": ...}; in the Agent Client
//                  Protocol, {"stop_reason_on_cancel": "end_turn"} ends a cancelled prompt so, as opencode does
//   fail TEXT      ends the turn with an error (in the Agent Client Protocol, the prompt's error); a headless run
//                  exits with 1
//   raw LINE       writes that line as it is
//   stderr TEXT
//   exit CODE
#pragma once

#include "base/json.h"
#include "base/testing/testing.h"

namespace orvane {

class StandinAgent {
 public:
  // One start of the program.
  struct Call {
    Strings args;
    std::string cwd;
    Env env;
    int pid = 0;

    // The argument after that flag; "" without it.
    std::string Flag(std::string_view flag) const;
    void Fields(json::Fields& field);
  };

  // Installs it as `home`/bin/`name`, which BareEnv puts first on the PATH. For a machine that sees `home` as
  // `seen_as`, such as a container that mounts it, the program is copied into `home` too.
  explicit StandinAgent(const Path& home, std::string_view script = "", const std::string& name = "claude",
                        const Path& seen_as = {});

  // Counts from the next prompt on, also for an agent that runs already.
  void SetScript(std::string_view script) const;

  // All so far, oldest first.
  std::vector<Call> Calls() const;
  Strings Prompts() const;

 private:
  const Path dir_;
};

}  // namespace orvane
