// `orvaned chat-supervise`: the process that owns one conversation. It runs the agent, writes the chat log and answers
// on the window's socket, and it outlives the daemon that started it.
#pragma once

#include "chat/transport.h"

namespace orvane::chat {

// Its command line.
struct SuperviseConfig {
  std::string data_dir, id, workspace_id, chat_name, cwd;
  std::string bin;  // its base name picks the transport, which makes the agent's command line
  std::string resume_id, new_session_id;
  std::vector<agents::MCPServer> mcp;
  std::string cache_proxy_url;
  Env env;  // the agent's whole environment; when empty, the supervisor's own
  Config config;
  bool import_history = false;
  bool kept_log = false;   // the log was kept over a history that lost what it holds, which the chat is told
  std::string transcript;  // the agent's own history of the conversation
  std::optional<agents::UsageStart> usage_start;  // none from a daemon of a version before
  std::string employee_id, system_prompt_file, preamble_file;
  Strings allow_tools;
  Strings argv;  // the window's command line; only recorded

  Path window_dir() const { return JoinPath(data_dir, "sessions/" + id); }
  bool importing() const { return import_history && !resume_id.empty(); }
};

// The arguments after "chat-supervise", in both directions.
SuperviseConfig ParseSuperviseArgs(std::span<const std::string> args);
Strings SuperviseArgs(const SuperviseConfig& config);

struct SuperviseTiming {
  Duration exit_grace = 3s;    // the socket stays that long after the end, so that clients learn the exit code
  Duration stop_grace = 3s;    // between closing the agent's input, SIGTERM and SIGKILL
  Duration start_limit = 60s;  // for an agent to open its session
};

// Runs the chat to its end, which the end of `ctx` brings about, and returns its exit code. Once the socket listens
// every failure goes into the chat log; before that it throws. After the end the socket stays for the exit grace, which
// the end of `linger` cuts short, and so does the end of `ctx` when that did not bring the end about: the daemon, which
// has learnt the exit code, lets the process go so that it does not outlive the daemon.
int Supervise(const Context& ctx, const SuperviseConfig& config, const std::optional<Spec>& spec,
              const SuperviseTiming& timing = {}, const Context& linger = {});

// The whole command. Returns the process's exit code.
int SuperviseMain(std::span<const std::string> args);

}  // namespace orvane::chat
