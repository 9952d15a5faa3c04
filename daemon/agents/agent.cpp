/*
 * Keeps the six adapters as one shared set and derives command text and resume arguments from
 * their traits.
 */
#include "agents/agent.h"

#include "agents/antigravity/antigravity.h"
#include "agents/claude/claude.h"
#include "agents/codex/codex.h"
#include "agents/grok/grok.h"
#include "agents/opencode/opencode.h"
#include "agents/pi/pi.h"
#include "base/json.h"

namespace orvane::agents {

std::string Agent::InstallCommand() const {
  return fmt::format("curl -fsSL {} | {}", traits_.install_script, traits_.install_shell);
}

Strings Agent::ResumeArgs(std::string_view id) const {
  // With codex, an empty id gives `resume --last` and the id `ID` gives `resume ID`.
  return id.empty() ? traits_.resume_latest : Strings{traits_.resume_flag, std::string(id)};
}

void UsageStart::Fields(json::Fields& field) {
  field("agent_session_id", agent_session_id);
  field("offset", offset);
}

std::vector<const Agent*> All() {
  // Built on the first call and kept until the process ends, so the pointers stay valid and
  // callers may compare adapters by address.
  static const ClaudeAgent claude;
  static const CodexAgent codex;
  static const GrokAgent grok;
  static const AntigravityAgent antigravity;
  static const OpenCodeAgent opencode;
  static const PiAgent pi;
  return {&claude, &codex, &grok, &antigravity, &opencode, &pi};
}

const Agent* ByBin(std::string_view bin) {
  for (const Agent* agent : All()) {
    // The comparison is exact: case, a directory prefix or a trailing space makes the lookup fail.
    if (agent->Bin() == bin) return agent;
  }
  return nullptr;
}

bool DerivedTranscript(const Agent& agent) { return agent.traits_.derived_transcript; }

}  // namespace orvane::agents
