#include "agents/claude/claude.h"

#include "agents/headless/arguments.h"
#include "agents/transcript/lines.h"
#include "base/json.h"
#include "base/regex.h"

namespace orvane::agents {
namespace {

constexpr int64_t kDefaultOutputCapChars = 30'000;
constexpr std::string_view kLongContextSuffix = "[1m]";

Path projectsRoot() { return HomeDir() / ".claude/projects"; }

json::Value userSettings() {
  const Path path = OrNowhere([] { return HomeDir() / ".claude/settings.json"; });
  return json::DecodeLoosely(TryReadFile(path).value_or(""));
}

}  // namespace

ClaudeAgent::ClaudeAgent()
    : HeadlessAgent({.bin = "claude",
                     .label = "Claude Code",
                     .vendor = "Anthropic",
                     .install_script = "https://claude.ai/install.sh",
                     .usage = true,
                     .commands = true,
                     .tool_events = true,
                     .proxy = true,
                     .mcp = true}) {}

std::string ClaudeProjectName(std::string_view cwd) {
  std::string name;
  for (const char32_t rune : ToRunes(cwd)) name += rune < 0x80 && IsAsciiAlnum(rune) ? static_cast<char>(rune) : '-';
  return name;
}

Path ClaudeProjectDir(std::string_view cwd) { return JoinPath(projectsRoot(), ClaudeProjectName(cwd)); }

Strings ClaudeAgent::MCPArgs(const std::vector<MCPServer>& servers) const {
  Strings configs, denied;
  for (const MCPServer& server : servers) {
    const std::string config = FirstNonEmpty({server.config_path, server.config_json});
    if (config.empty()) continue;
    configs.push_back(config);
    for (const std::string& tool : server.denied_tools) {
      if (!server.name.empty() && !tool.empty()) denied.push_back(fmt::format("mcp__{}__{}", server.name, tool));
    }
  }
  if (configs.empty()) return {};
  Strings args;
  AddOption(args, "--disallowedTools", Join(denied, ","));
  args.push_back("--mcp-config");
  Append(args, configs);
  return args;
}

Env ClaudeAgent::ProxyEnv(const ProxyParams& params) const {
  Env env = {"ANTHROPIC_BASE_URL=" + params.base_url, "ENABLE_TOOL_SEARCH=true"};
  const std::string model = params.model.empty() ? userSettings()["model"].AsString() : params.model;
  if (!params.model.empty() || model.ends_with(kLongContextSuffix)) env.push_back("ANTHROPIC_MODEL=" + model);
  return env;
}

int64_t ClaudeAgent::ToolOutputCapChars() const {
  const int64_t cap = ParseInt(Trim(userSettings()["env"]["BASH_MAX_OUTPUT_LENGTH"].AsString())).value_or(0);
  return cap > 0 ? cap : kDefaultOutputCapChars;
}

std::string ClaudeAgent::ResolveSessionID(const std::string& cwd, int) const {
  static const Regex session_id(R"re("sessionId"\s*:\s*"([[:xdigit:]]{8}(?:-[[:xdigit:]]{4}){3}-[[:xdigit:]]{12})")re");
  const auto newest = Newest(JsonlFiles(ClaudeProjectDir(cwd)));
  if (!newest) return "";
  std::string id;
  FindLine(newest->path, kMaxLineBytes, [&](std::string_view line) {
    if (const auto match = session_id.Find(line)) id = match->at(1);
    return !id.empty();
  });
  return id;
}

Path ClaudeAgent::TranscriptPath(const std::string& cwd, const std::string& session_id) const {
  return FitsInFileName(session_id) ? ClaudeProjectDir(cwd) / (session_id + ".jsonl") : Path();
}

std::vector<HistoryFile> ClaudeAgent::HistoryFiles() const {
  std::vector<HistoryFile> files = WithoutEmpty(JsonlFilesInSubdirectories(OrNowhere(projectsRoot)));
  std::erase_if(files, [](const HistoryFile& file) { return !IsUuid(file.stem()); });
  return files;
}

}  // namespace orvane::agents
