/*
 * Works out how an agent's conversation is opened again: as extra arguments when the window runs
 * the agent itself, or as a command line typed into the shell from which the agent was started.
 * Both ways take their arguments from resumeArgs, which withholds an unusable id.
 */
#include "session/resume.h"

#include "agents/agent.h"
#include "base/collections.h"

namespace orvane::session {
namespace {

constexpr Duration kFirstOutputLimit = 5s;
constexpr Duration kFirstOutputPoll = 50ms;
constexpr Duration kPromptPause = 500ms;

// The id comes from a file or a request, and ends up on a command line or in a shell.
Strings resumeArgs(const agents::Agent& agent, std::string_view id) {
  // An id with a leading dash would be read as an option.
  const bool usable = agent.SupportsResumeID() && IsIdentifier(id) && !id.starts_with('-');
  return agent.ResumeArgs(usable ? id : "");
}

}  // namespace

bool ResumesConversation(const Strings& argv) {
  // Only meaningful for an agent's argv, since "-c" also matches `sh -c`; ResumeArgvExplicit
  // checks for the agent first.
  return !argv.empty() && std::any_of(argv.begin() + 1, argv.end(), [](const std::string& argument) {
    return IsOneOf(argument, {"--continue", "-c", "--resume", "-r", "--last", "--session", "--conversation", "resume"});
  });
}

std::string ResumedConversationID(const Strings& argv) {
  const agents::Agent* agent = AgentOf(argv);
  if (!agent) return {};
  // The id passed here is a dummy; only the flag in front of it is used. A flag that comes last,
  // with no value behind it, yields an empty result.
  const std::string flag = agent->ResumeArgs("id").front();
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag || (flag == "--resume" && argv[i] == "-r")) return argv[i + 1];
  }
  return {};
}

bool ForksConversation(const Strings& argv) {
  return std::find(argv.begin(), argv.end(), "--fork-session") != argv.end();
}

Strings ResumeArgvExplicit(Strings argv, std::string_view agent_session_id) {
  const agents::Agent* agent = AgentOf(argv);
  if (agent && !ResumesConversation(argv)) Append(argv, resumeArgs(*agent, agent_session_id));
  return argv;
}

std::string ResumeShellCommand(const Strings& argv, std::string_view last_command, std::string_view agent_session_id) {
  const auto words = Words(last_command);
  // Just the first word of the last command counts, without its directory; the other arguments
  // typed then are not repeated.
  const agents::Agent* agent = AgentOf(argv) || words.empty() ? nullptr : agents::ByBin(BaseName(words[0]));
  return agent ? agent->Bin() + " " + Join(resumeArgs(*agent, agent_session_id), " ") : "";
}

void AutoTypeResume(const Context& ctx, Sess& window, const std::string& command) {
  const CancelScope alive(ctx, window.Done().context());
  const auto has_output = [&] { return window.Size() > 0; };
  // Output is taken as the sign that the shell is starting, and the pause gives it time to reach
  // its prompt. A window silent for 5 s, or one that ends meanwhile, gets nothing typed.
  if (PollUntil(alive.context().WithTimeout(kFirstOutputLimit), kFirstOutputPoll, has_output) &&
      alive.context().Sleep(kPromptPause)) {
    Try([&] { window.Write(alive, command + "\r"); });  // a window that has just ended needs no command
  }
}

}  // namespace orvane::session
