/*
 * Starts supervisor processes for new chats and makes handles for those already running. SpawnChat
 * fills one configuration step by step, with later steps reading what earlier ones set, and
 * startSupervisor passes it on as command-line arguments. The meta file in the session directory
 * is where both sides meet: its appearance, together with the socket, tells that a start
 * succeeded, and ReattachChats later finds the chat through the same file.
 */
#include "session/chat_view/chat_spawner.h"

#include "base/collections.h"
#include "base/crypto.h"
#include "base/log.h"
#include "chat/history.h"
#include "chat/supervise.h"
#include "session/data_dir.h"
#include "session/supervise/remote_session.h"
#include "session/tracking/window_usage.h"

namespace orvane::session {
namespace {

// Fills in the conversation to resume or to begin, and whether its log must be rebuilt from the agent's history.
void chooseConversation(const std::string& bin, const std::string& resume_id, chat::SuperviseConfig& config) {
  // Claude Code takes the id of a new conversation, and cannot resume one in which nothing was said.
  const bool is_claude = bin == "claude";
  // Only a new Claude conversation gets an id here. For another agent without a resume id it stays
  // empty, until the supervisor names one.
  const std::string id = resume_id.empty() && is_claude ? NewUuid() : resume_id;
  config.transcript = chat::HistoryPath(bin, config.cwd, id);
  // A Claude id whose transcript does not exist begins a new conversation under that same id, so
  // the caller's id stays valid.
  if (resume_id.empty() || (is_claude && !config.transcript.empty() && !Exists(config.transcript))) {
    config.new_session_id = id;
    return;
  }
  // From here on new_session_id stays unset; SpawnChat relies on at most one of the two ids being
  // filled.
  config.resume_id = id;
  if (const Path log_path = chat::ResolveLogPath(config.data_dir, bin, id); !log_path.empty()) {
    const chat::ImportDecision decision = chat::NeedsImport(log_path, config.transcript);
    log::Info("chat history", "bin", bin, "sid", id, "import", decision.import, "reason", decision.reason);
    config.import_history = decision.import;
    config.kept_log = decision.keeps_more;
  }
}

// opencode takes MCP servers only in a chat.
std::vector<agents::MCPServer> mcpServers(const chat::SuperviseConfig& config, const Env& extra_env) {
  // Reads argv, id, data_dir and employee_id, which must be set in the configuration beforehand.
  const agents::Agent* agent = AgentOf(config.argv);
  if (!agent || !(agent->SupportsMCP() || agent->Bin() == "opencode")) return {};
  const auto server = OrvaneMCPEntry(config.data_dir, config.id, extra_env, config.employee_id);
  return server ? std::vector{*server} : std::vector<agents::MCPServer>();
}

// Read errors count as no meta, so this can be polled while the supervisor is still starting. The
// id must match the directory it was read from.
std::optional<chat::Meta> readMeta(const Path& data_dir, const std::string& id) {
  std::optional<chat::Meta> meta;
  Try([&] { meta = chat::ReadMeta(SessionDir(data_dir, id)); });
  return meta && meta->id == id && !meta->socket.empty() ? meta : std::nullopt;
}

std::shared_ptr<ChatRemote> startSupervisor(const chat::SuperviseConfig& config, const Env& env) {
  Strings argv = {ExecutablePath(), "chat-supervise"};
  Append(argv, chat::SuperviseArgs(config));
  MakeDirs(config.window_dir());
  // A session of its own keeps the supervisor out of the daemon's process group, so signals sent
  // to that group do not reach it.
  Process supervisor =
      Process::Start({.argv = argv, .dir = config.cwd, .env = env, .group = Command::Group::kOwnSession});
  std::optional<chat::Meta> meta;
  Wrapping(fmt::format("chat supervisor {} failed to start", config.id), [&] {
    // The meta file alone is not enough: ChatRemote calls the socket as soon as it is constructed.
    AwaitSupervisor(supervisor, [&] { return (meta = readMeta(config.data_dir, config.id)) && Exists(meta->socket); });
  });
  auto window = std::make_shared<ChatRemote>(*meta);
  // Let go only once the handle exists; until then `supervisor` still owns the process.
  supervisor.Detach();
  return window;
}

}  // namespace

std::shared_ptr<ChatRemote> SpawnChat(const Path& data_dir, const WindowEnv& env, const ChatSpec& spec,
                                      const chat::Config& settings, std::string_view route) {
  // spec.argv must hold at least the program, which is read as argv[0] below.
  const std::string id = NewUuid();
  const Env extra_env = env.ForWindow(id, spec.workspace_id, spec.argv, WindowType::kAgent, route, spec.employee);
  const ProcSetup setup = BuildProc({data_dir, id, spec.argv, WindowType::kAgent, extra_env, {}, true});
  chat::SuperviseConfig config{
      .data_dir = data_dir,
      .id = id,
      .workspace_id = spec.workspace_id,
      .chat_name = spec.chat_name,
      .cwd = spec.cwd.empty() ? Wrapping("resolve $HOME", HomeDir).native() : AbsolutePath(spec.cwd).native(),
      .bin = setup.Executable().value_or(spec.argv[0]),
      .cache_proxy_url = CacheProxyURL(extra_env),
      .config = settings,
      .employee_id = spec.employee.id,
      .system_prompt_file = spec.employee.prompt_file,
      .preamble_file = spec.employee.preamble_file,
      .allow_tools = spec.employee.allow_tools,
      .argv = spec.argv};
  config.mcp = mcpServers(config, extra_env);
  chooseConversation(BaseName(spec.argv[0]), spec.resume_id, config);
  // Has to follow chooseConversation, which decides whether there is a resume_id.
  config.usage_start = UsageStartOf(spec.argv, config.cwd, config.resume_id);

  auto window = startSupervisor(config, setup.env);
  // At most one of the two is set, so joining them gives the one in use.
  window->SetAgentSessionID(config.resume_id + config.new_session_id);
  return window;
}

Windows ReattachChats(const Path& data_dir) {
  Windows windows;
  for (const std::string& id : ListSessionDirs(data_dir)) {
    const auto meta = readMeta(data_dir, id);
    // Directories without a usable chat meta are left untouched.
    if (!meta) continue;
    ReapWhenDone(meta->pid);  // after a live upgrade it is still our child
    // A pid of 0 or less cannot be checked here, so such a chat gets a handle, which then goes by
    // its socket.
    if (meta->pid > 0 && !ProcessAlive(meta->pid)) {
      RemoveSessionDir(data_dir, id);
    } else if (!Try([&] { windows.push_back(std::make_shared<ChatRemote>(*meta)); })) {
      // Try returns the error, so this is reached only on success. A chat whose handle cannot be
      // made is left out of the result, and its directory stays.
      log::Info("reattached chat session", "id", id, "ws", meta->workspace_id);
    }
  }
  return windows;
}

}  // namespace orvane::session
