/*
 * Turns a SuperviseConfig into the arguments of chat-supervise and back. The tables pair a flag's
 * name with a string member, so both directions share them; the remaining flags are spelled out in
 * both functions and have to change together. Parsing first collects JSON and id=value settings as
 * plain text, and decodes them once the flags are read. The agent's own command line comes last,
 * after "--".
 */
#include "base/collections.h"
#include "base/flags.h"
#include "chat/supervise.h"

namespace orvane::chat {
namespace {

// The pointer to member lets one table entry write into a config being parsed and read from one
// being written out.
struct TextFlag {
  const char* name;
  std::string SuperviseConfig::*value;
};

// Written out even when empty, unlike the groups below.
constexpr TextFlag kWindowFlags[] = {
    {"data-dir", &SuperviseConfig::data_dir}, {"id", &SuperviseConfig::id},   {"ws", &SuperviseConfig::workspace_id},
    {"chat", &SuperviseConfig::chat_name},    {"cwd", &SuperviseConfig::cwd}, {"bin", &SuperviseConfig::bin},
};

// In the order in which the window manager writes them, with the MCP servers and the import switch between.
constexpr TextFlag kSessionFlags[] = {
    {"resume", &SuperviseConfig::resume_id},
    {"new-session-id", &SuperviseConfig::new_session_id},
};
constexpr TextFlag kHistoryFlags[] = {
    {"cache-proxy-url", &SuperviseConfig::cache_proxy_url},
    {"transcript", &SuperviseConfig::transcript},
};
constexpr TextFlag kEmployeeFlags[] = {
    {"employee", &SuperviseConfig::employee_id},
    {"system-prompt-file", &SuperviseConfig::system_prompt_file},
    {"preamble-file", &SuperviseConfig::preamble_file},
};

// Adds JSON names to the server type and no data of its own, so converting between the two loses
// nothing.
struct MCPRecord : agents::MCPServer {
  // This one list serves encoding and decoding; a renamed key no longer matches arguments written
  // with the old one.
  void Fields(json::Fields& field) {
    field("Name", name);
    field("Command", command);
    field("Args", args);
    field("ConfigPath", config_path);
    field("ConfigJSON", config_json);
    field("EnabledTools", enabled_tools);
    field("DeniedTools", denied_tools);
    field("ApprovalMode", approval_mode);
    field("ToolTimeoutSec", tool_timeout_sec);
  }
};

}  // namespace

SuperviseConfig ParseSuperviseArgs(std::span<const std::string> args) {
  SuperviseConfig config;
  std::string mcp_json, usage_start;
  Strings settings;
  FlagSet flags("chat-supervise");
  for (const TextFlag& flag : kWindowFlags) flags.Add(flag.name, config.*flag.value);
  using Flags = std::span<const TextFlag>;
  for (const Flags group : std::initializer_list<Flags>{kSessionFlags, kHistoryFlags, kEmployeeFlags}) {
    for (const TextFlag& flag : group) flags.Add(flag.name, config.*flag.value);
  }
  flags.Add("mcp-json", mcp_json);
  flags.Add("import-history", config.import_history);
  flags.Add("kept-log", config.kept_log);
  flags.Add("usage-start", usage_start);
  flags.Add("env", config.env);
  flags.Add("allow-tool", config.allow_tools);
  flags.Add("config", settings);
  config.argv = flags.Parse(args);

  for (const std::string& setting : settings) {
    // "model=fast" sets model to fast and "model=" sets it to an empty value, while "model" and
    // "=fast" are refused.
    const auto [id, value, found] = Cut(setting, "=");
    if (!found || id.empty()) throw Error("chat-supervise: --config {}: want id=value", Quote(setting));
    // When an id is given twice, the later value wins.
    config.config[std::string(id)] = value;
  }
  // An empty value counts as missing, since the string members cannot tell the two apart.
  if (config.data_dir.empty() || config.id.empty() || config.bin.empty()) {
    throw Error("chat-supervise: --data-dir, --id and --bin are required");
  }
  if (!mcp_json.empty()) {
    Wrapping("chat-supervise: --mcp-json", [&] { Append(config.mcp, json::Decode<std::vector<MCPRecord>>(mcp_json)); });
  }
  if (!usage_start.empty()) {
    config.usage_start =
        Wrapping("chat-supervise: --usage-start", [&] { return json::Decode<agents::UsageStart>(usage_start); });
  }
  return config;
}

Strings SuperviseArgs(const SuperviseConfig& config) {
  Strings args;
  const auto add = [&](const std::string& name, const std::string& value) { Append(args, {"--" + name, value}); };
  const auto addGiven = [&](std::span<const TextFlag> group) {
    for (const TextFlag& flag : group) {
      // Leaving out an empty value loses nothing: a flag that is not given parses to the same
      // empty string.
      if (!(config.*flag.value).empty()) add(flag.name, config.*flag.value);
    }
  };
  for (const TextFlag& flag : kWindowFlags) add(flag.name, config.*flag.value);
  addGiven(kSessionFlags);
  std::vector<MCPRecord> servers;
  for (const agents::MCPServer& server : config.mcp) servers.push_back({server});
  if (!servers.empty()) add("mcp-json", json::Encode(servers));
  addGiven(kHistoryFlags);
  if (config.import_history) args.push_back("--import-history");
  if (config.kept_log) args.push_back("--kept-log");
  if (config.usage_start) add("usage-start", json::Encode(*config.usage_start));
  addGiven(kEmployeeFlags);
  for (const std::string& entry : config.env) add("env", entry);
  for (const std::string& tool : config.allow_tools) {
    if (!tool.empty()) add("allow-tool", tool);
  }
  for (const auto& [id, value] : config.config) {
    // An entry without an id would be refused by ParseSuperviseArgs, and the whole command line
    // with it.
    if (!id.empty()) add("config", id + '=' + value);
  }
  // Keeps the agent's own flags from being read as the supervisor's, such as a --resume in its
  // argv.
  args.push_back("--");
  Append(args, config.argv);
  return args;
}

}  // namespace orvane::chat
