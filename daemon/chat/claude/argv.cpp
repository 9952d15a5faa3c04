/*
 * Builds the argument list for Claude Code with JSON streams in both directions and permission
 * prompts over stdio. Optional settings pass through one helper that drops a flag together with
 * its empty value, so no flag is left to swallow the next one. The session id is checked before it
 * is added.
 */
#include "chat/claude/argv.h"

#include "base/collections.h"
#include "chat/claude/session.h"

namespace orvane::chat::claude {
namespace {

Strings allowedTools(const ArgvSpec& spec) {
  Strings tools;
  const auto* ours = FindIf(spec.mcp, [](const agents::MCPServer& server) { return server.name == "orvane"; });
  // The tool is allowed only if the server has a config, as a path or as JSON.
  if (ours && !(ours->config_path.empty() && ours->config_json.empty())) {
    tools.push_back("mcp__orvane__window_checkpoint");
  }
  for (const std::string& tool : spec.allow_tools) {
    if (!tool.empty() && !Has(tools, tool)) tools.push_back(tool);
  }
  return tools;
}

}  // namespace

Strings Argv(const ArgvSpec& spec) {
  Strings argv = {"claude", "-p"};
  const auto add = [&](const char* flag, const std::string& value) {
    if (!value.empty()) Append(argv, {flag, value});
  };
  add("--input-format", "stream-json");
  add("--output-format", "stream-json");
  Append(argv, {"--verbose", "--include-partial-messages"});
  add("--permission-prompt-tool", "stdio");
  add("--permission-prompts", "host");

  // An id to resume wins over a new one. With neither, no session flag is added.
  const std::string session_id = FirstNonEmpty({spec.resume_id, spec.new_session_id});
  if (session_id.starts_with('-')) throw Error(ErrInvalidSessionID);
  add(spec.resume_id.empty() ? "--session-id" : "--resume", session_id);

  const Choices chosen = AcceptableChoices(spec.config);
  add("--model", chosen.model);
  add("--effort", chosen.effort);
  add("--permission-mode", chosen.mode);
  add("--append-system-prompt-file", spec.system_prompt_file);
  add("--allowedTools", Join(allowedTools(spec), ","));
  Append(argv, agents::ByBin("claude")->MCPArgs(spec.mcp));
  return argv;
}

}  // namespace orvane::chat::claude
