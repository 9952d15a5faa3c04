// Letting an agent pick up its conversation where it stopped.
#pragma once

#include "session/sess.h"

namespace orvane::session {

// Whether the command line already resumes or continues a conversation.
bool ResumesConversation(const Strings& argv);

// The conversation that the agent's command line opens again by its id; "" when it names none.
std::string ResumedConversationID(const Strings& argv);

// Whether the agent goes on from the conversation that it opens in one of its own, which begins as a copy of it.
bool ForksConversation(const Strings& argv);

// The command line with its agent's arguments for that conversation, or for the latest one when the id is empty or
// unusable. Unchanged when it resumes already, or runs no agent.
Strings ResumeArgvExplicit(Strings argv, std::string_view agent_session_id);

// What to type into a restored shell whose last command was an agent; "" for any other window.
std::string ResumeShellCommand(const Strings& argv, std::string_view last_command, std::string_view agent_session_id);

// Types `command` once the shell has shown its prompt, or gives up. Blocks until then.
void AutoTypeResume(const Context& ctx, Sess& window, const std::string& command);

}  // namespace orvane::session
