#include "node/describer.h"

#include "base/collections.h"
#include "node/answers.h"
#include "session/browser_shims.h"

namespace orvane::node {
namespace {

api::Isolation nodeIsolation() {
  const std::string kind = GetEnv("ORVANE_NODE_ISOLATION");
  if (kind == "docker") return api::ISOLATION_DOCKER;
  return kind == "apple_container" ? api::ISOLATION_APPLE_CONTAINER : api::ISOLATION_HOST;
}

void describeUsage(const agents::Usage& usage, api::Session& out) {
  for (const agents::ModelUsage& model : usage.models) {
    api::TokenUsage& tokens = *out.add_usage();
    tokens.set_model(model.model);
    tokens.set_input_tokens(model.input);
    tokens.set_output_tokens(model.output);
    tokens.set_cache_read_tokens(model.cache_read);
    tokens.set_cache_write_tokens(model.cache_write);
    tokens.set_messages(model.messages);
  }
  out.set_context_tokens(usage.context);
  out.set_cache_expires_at_ms(UnixMs(usage.cache_expires_at));
}

}  // namespace

Describer::Describer(session::Manager& manager, remote::Scanner& ports)
    : manager_(manager), ports_(ports), digests_(manager.DataDir() / "transcripts") {
  agents::SetTranscriptExportDir(manager.DataDir() / "transcripts");
}

api::Session Describer::describe(const session::Sess& window, bool with_ports) {
  const bool running = window.Running();
  api::Session out;
  out.set_id(window.ID());
  out.set_workspace_id(window.WorkspaceID());
  out.set_chat_name(FirstNonEmpty({window.ChatName(), "terminal"}));
  out.set_cwd(window.Cwd());
  out.mutable_argv()->Add(window.Argv().begin(), window.Argv().end());
  out.set_isolation(nodeIsolation());
  out.set_state(running ? api::SESSION_STATE_RUNNING : api::SESSION_STATE_EXITED);
  *out.mutable_created_at() = ToTimestamp(window.CreatedAt());
  out.set_exit_code(window.ExitCode());
  if (running) out.set_current_dir(window.CurrentDir());
  out.set_last_command(window.LastCommand());
  out.set_type(static_cast<api::WindowType>(window.WindowType()));
  out.set_view(session::ChatRemote::From(window) ? api::WINDOW_VIEW_CHAT : api::WINDOW_VIEW_NATIVE);
  out.set_agent_session_id(window.AgentSessionID());
  out.set_employee_id(window.EmployeeID());
  out.set_last_activity_ms(UnixMs(manager_.LastActivity(window)));

  out.set_note(manager_.notes().NoteFor(window.ID()));
  if (const auto checkpoint = manager_.notes().CheckpointFor(window.ID()); !checkpoint.text.empty()) {
    out.set_checkpoint(checkpoint.text);
    out.set_checkpoint_at_ms(UnixMs(checkpoint.at));
  }
  describeConversation(window, out);
  addBridges(window, with_ports, out);
  return out;
}

void Describer::describeConversation(const session::Sess& window, api::Session& out) {
  const agents::Agent* agent = session::AgentOf(window.Argv());
  const std::string& id = out.agent_session_id();
  if (!agent || id.empty()) return;
  describeUsage(manager_.usage().Of(window.ID()), out);
  out.set_agent_title(agent->SessionTitle(window.Cwd(), id));

  const Path transcript = transcriptPath(*agent, window.Cwd(), id);
  if (transcript.empty()) return;
  const agents::DigestInfo digest = digests_.DigestFor(*agent, window.Cwd(), id, transcript);
  out.set_transcript_path(transcript);
  out.set_digest_path(digest.path);
  out.set_digest_bytes(digest.bytes);
  out.set_last_user_prompt(digest.last_user_prompt);
  out.set_last_assistant_message(digest.last_assistant_message);
}

// Empty until the file exists. A transcript that we export is asked for each time, since that refreshes it.
Path Describer::transcriptPath(const agents::Agent& agent, const std::string& cwd, const std::string& id) {
  const std::tuple key(&agent, cwd, id);
  Path path = ValueOr(*transcripts_.Lock(), key);
  if (!path.empty()) return path;
  if (Try([&] { path = agent.TranscriptPath(cwd, id); }) || !Exists(path)) return {};
  if (!agents::DerivedTranscript(agent)) (*transcripts_.Lock())[key] = path;
  return path;
}

void Describer::addBridges(const session::Sess& window, bool with_ports, api::Session& out) {
  if (manager_.env().BrowserBridge()) {
    if (const auto link = session::FreshOpenRequest(manager_.DataDir(), window.ID(), Now())) {
      out.mutable_open_request()->set_id(link->id);
      out.mutable_open_request()->set_url(link->url);
      out.mutable_open_request()->set_at_ms(link->at_ms);
    }
  }
  if (!with_ports || !window.Running()) return;
  for (const auto& [number, process] : ports_.PortsOf(window.ID(), [&] { return manager_.SessionRoots(""); })) {
    api::ListeningPort& port = *out.add_ports();
    port.set_port(number);
    port.set_process(process);
  }
}

}  // namespace orvane::node
