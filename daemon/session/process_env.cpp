/*
 * BuildProc layers an environment in a fixed order: the daemon's own, the terminal's, the
 * window's, the shell integration's, then an agent's settings and PATH, and last the shim
 * directories. An agent window also gets this daemon's MCP server among its arguments. Executable
 * looks the program up later, against the finished setup.
 */
#include "session/process_env.h"

#include "base/collections.h"
#include "base/json.h"
#include "host/login_path.h"
#include "session/pty/shell_integration.h"

namespace orvane::session {
namespace {

constexpr int kToolTimeoutSeconds = 12 * 60 * 60;

std::string valueOf(const Env& env, std::string_view name) { return LookupEnv(env, name).value_or(""); }

// Only WindowEnv may grant the automation tools, never a value that the daemon itself inherited.
Env inheritedEnv() {
  return WithoutEnv(host::WithoutForeignMarkers(CurrentEnv()),
                    [](std::string_view name) { return name == "ORVANE_AUTOMATION_MCP"; });
}

Strings withMcpServer(const ProcSpec& spec) {
  Strings argv = spec.argv;
  const agents::Agent* agent = AgentOf(argv);
  if (!agent || !agent->SupportsMCP()) return argv;
  // No employee is named here, so the server is added only where the window's extra environment
  // turns the automation tools on.
  if (const auto server = OrvaneMCPEntry(spec.data_dir, spec.id, spec.extra_env))
    Append(argv, agent->MCPArgs({*server}));
  return argv;
}

// Nobody answers an agent's git when it asks for a password, and agents are mostly installed for the login shell.
void setUpAgent(const ProcSpec& spec, ProcSetup& setup) {
  for (const char* entry : {"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never"}) {
    // A value that an earlier layer has set stays.
    if (!LookupEnv(setup.env, EnvName(entry))) setup.env.push_back(entry);
  }
  const std::string& program = spec.argv[0];
  // A name with a slash is a path already. The wider search runs only when the plain lookup fails,
  // and when it finds nothing either, the empty path leaves Executable to try the PATH in `env`.
  if (!Contains(program, "/") && !LookPath(program)) setup.path = host::ResolveAgentBin(program).value_or("");
  if (spec.headless) Append(setup.env, {"ORVANE_SESSION_ID=" + spec.id, "ORVANE_DATA_DIR=" + spec.data_dir.native()});
  const std::string login_path = host::LoginShellPath(), own_path = GetEnv("PATH");
  setup.env = host::WithPath(setup.env, login_path.empty() ? own_path : host::MergePath(login_path, own_path));
}

}  // namespace

std::optional<Path> ProcSetup::Executable() const {
  auto found = path.empty() ? LookPath(argv[0]) : path;
  // The program may be reachable only through the PATH built for it, as in a shim directory.
  if (!found) found = LookPath(argv[0], valueOf(env, "PATH"));
  return found ? std::optional(AbsolutePath(*found)) : std::nullopt;
}

ProcSetup BuildProc(const ProcSpec& spec) {
  const bool is_agent = spec.type == WindowType::kAgent;
  ProcSetup setup{.argv = is_agent && !spec.headless ? withMcpServer(spec) : spec.argv,
                  .env = inheritedEnv(),
                  .cache_proxied = !CacheProxyURL(spec.extra_env).empty()};
  Append(setup.env, spec.pty_env);
  Append(setup.env, spec.extra_env);
  Append(setup.env, ShellIntegrationEnv(spec.data_dir, spec.argv));
  if (is_agent) setUpAgent(spec, setup);
  // This follows setUpAgent, which sets PATH anew and would lose these directories. The second one
  // is merged into the PATH that already has the first.
  for (const char* shims : {"ORVANE_TOOL_SHIMS", "ORVANE_BROWSER_SHIMS"}) {
    const std::string directory = valueOf(spec.extra_env, shims);
    if (directory.empty()) continue;
    setup.env = host::WithPath(setup.env, host::MergePath(directory, valueOf(setup.env, "PATH")));
  }
  return setup;
}

std::string CacheProxyURL(const Env& extra_env) { return valueOf(extra_env, "ORVANE_CACHE_PROXY_URL"); }

std::optional<agents::MCPServer> OrvaneMCPEntry(const Path& data_dir, const std::string& id, const Env& extra_env,
                                                const std::string& employee_id) {
  const bool automation = valueOf(extra_env, "ORVANE_AUTOMATION_MCP") == "1";
  if (id.empty() || (!automation && employee_id.empty())) return std::nullopt;

  Strings args = {"mcp", "--session", id, "--data-dir", data_dir};
  // An empty value leaves out its flag too, so that the flag does not take the next argument for
  // its value.
  const auto add = [&](const char* flag, const std::string& value) {
    if (!value.empty()) Append(args, {flag, value});
  };
  add("--workspace", valueOf(extra_env, "ORVANE_WORKSPACE_ID"));
  add("--agent", valueOf(extra_env, "ORVANE_WINDOW_AGENT"));
  add("--employee", employee_id);
  // An employee's window without automation still gets a server, but with this flag; with neither,
  // the function has returned above.
  if (!automation) args.push_back("--team-only");
  add("--team-bridge", valueOf(extra_env, "ORVANE_TEAM_BRIDGE"));

  const std::string command = ExecutablePath();
  // The command and arguments go out both as fields and as JSON text, so a new argument has to be
  // added before this point to reach both.
  const json::Object entry = {{"command", command}, {"args", json::Array(args.begin(), args.end())}};
  return agents::MCPServer{.name = "orvane",
                           .command = command,
                           .args = args,
                           .config_json = json::Encode(json::Object{{"mcpServers", json::Object{{"orvane", entry}}}}),
                           .tool_timeout_sec = kToolTimeoutSeconds};
}

}  // namespace orvane::session
