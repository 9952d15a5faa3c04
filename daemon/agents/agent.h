// What the daemon knows of one agent program, and the registry of all six. Adapters live as long as the process and
// are thread-safe. They only read the agent's files, and what they cannot find or decode is empty, not an error.
#pragma once

#include <cstdint>
#include <vector>

#include "base/env.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"

namespace orvane::json {
class Fields;
}

namespace orvane::agents {

// The token usage of one model response, as one transcript line records it.
struct UsageDelta {
  std::string key;  // a response may be on several lines: count each key once, and an empty one never
  std::string model;
  int64_t input = 0;  // neither read from nor written to the prompt cache
  int64_t output = 0, cache_read = 0, cache_write = 0;
  int64_t cache_write_5m = 0, cache_write_1h = 0;  // the parts of `cache_write`
  int64_t messages = 0;
  int64_t context = 0;  // tokens in the context after this response; 0 when not known
  Time ts;
  std::string answer_id;  // the model's own id of the response, as its API gave it; "" when not known
  // Set on the line where the agent compacted its context, to how long that took. The agent records the calls that it
  // made for it on no line of their own, so this marks no response: the window counts them from what it was served.
  std::optional<Duration> compaction;

  bool operator==(const UsageDelta&) const = default;
};

// The key of an answer of the Messages API, by which Claude Code's transcript and the cache proxy's journal name it
// alike: the id of the request, from the answer's request-id header, and the message's. Either may be unknown.
inline std::string MessagesAnswerKey(std::string_view request_id, std::string_view message_id) {
  if (request_id.empty() || message_id.empty()) return std::string(message_id);
  return std::string(request_id) + "|" + std::string(message_id);
}

struct ModelUsage {
  std::string model;
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, messages = 0;

  bool operator==(const ModelUsage&) const = default;
};

// Where a window's own share of its conversation begins in the transcript. A window that opens a conversation again
// finds there the answers of the windows before it, which those counted. Records of windows keep it as an optional,
// which they write whenever it is known, also for a window that began its conversation: a record without one comes
// from a version that knew none, whose window counts the answers stamped from its creation on.
struct UsageStart {
  std::string agent_session_id;  // the conversation that the window opened again; empty for one that it began
  uint64_t offset = 0;           // the size of its transcript then

  void Fields(json::Fields& field);
  bool operator==(const UsageStart&) const = default;
};

// The usage of one window: the sum of its deltas.
struct Usage {
  std::vector<ModelUsage> models;  // by name
  int64_t context = 0;
  Time updated_at, cache_expires_at;
};

struct ToolUseEvent {
  std::string tool_use_id, tool;
  std::string command;  // empty unless the call carries a command line
  Time ts;
};

// A shell command that the agent started.
struct CommandEvent {
  std::string tool_use_id, command, tool;
  Time ts;
};

struct ToolResultEvent {
  std::string tool_use_id;
  int64_t chars = 0;  // code points of the result's text
  int text_blocks = 0, image_blocks = 0;
  bool is_error = false;
  int64_t subagent_tokens = 0;
  Time ts;
};

struct ToolEvents {
  std::vector<ToolUseEvent> uses;
  std::vector<ToolResultEvent> results;
};

// An MCP server to hand to an agent at its start. Each adapter takes the fields that its program understands.
struct MCPServer {
  std::string name, command;
  Strings args;
  std::string config_path;
  std::string config_json;  // used when there is no `config_path`
  Strings enabled_tools;    // empty: all
  Strings denied_tools;
  std::string approval_mode;  // empty: the agent's default
  int tool_timeout_sec = 0;   // 0: the agent's default
};

struct ProxyParams {
  std::string base_url;
  std::string model;  // empty: the adapter decides
};

// One conversation found on disk.
struct SessionInfo {
  std::string id, cwd;
  Time updated_at;
  std::string title;
  int64_t size = 0;  // of its transcript, in bytes
};

// The constant answers of an adapter.
struct AgentTraits {
  std::string bin, label, vendor;
  std::string install_script, install_shell = "bash";
  std::string resume_flag = "--resume";
  Strings resume_latest = {"--continue"};
  bool usage = false, commands = false, tool_events = false, proxy = false, mcp = false, resume_id = true;
  bool derived_transcript = false;
};

class Agent {
 public:
  explicit Agent(AgentTraits traits) : traits_(std::move(traits)) {}
  virtual ~Agent() = default;

  // An optional interface (ActivityParser, HistoryReader, HeadlessAgent), or null.
  template <class Interface>
  const Interface* As() const {
    return dynamic_cast<const Interface*>(this);
  }

  // The command name, which is also the agent's name in messages, paths and records.
  const std::string& Bin() const { return traits_.bin; }
  const std::string& Label() const { return traits_.label; }
  const std::string& Vendor() const { return traits_.vendor; }
  std::string InstallCommand() const;

  bool SupportsUsage() const { return traits_.usage; }
  bool SupportsCommands() const { return traits_.commands; }
  bool SupportsToolEvents() const { return traits_.tool_events; }
  bool SupportsProxy() const { return traits_.proxy; }
  bool SupportsMCP() const { return traits_.mcp; }
  bool SupportsResumeID() const { return traits_.resume_id; }

  // What to append to the agent's command. An empty id resumes its latest conversation.
  Strings ResumeArgs(std::string_view id) const;
  virtual Strings MCPArgs(const std::vector<MCPServer>&) const { return {}; }
  virtual Env ProxyEnv(const ProxyParams&) const { return {}; }

  // The conversation that process `pid` (0: not known), started in `cwd`, works in; "" when that cannot be told yet.
  // This and TranscriptPath throw only when the agent's state directory cannot be located.
  virtual std::string ResolveSessionID(const std::string& /*cwd*/, int /*pid*/) const { return {}; }

  // Empty when the id is unusable or the file was not found. A path built from the id alone need not exist yet.
  virtual Path TranscriptPath(const std::string& /*cwd*/, const std::string& /*session_id*/) const { return {}; }

  // For an agent that keeps its conversations elsewhere than in transcripts: when the conversation last changed; none
  // when it is not recorded (yet).
  virtual std::optional<Time> ConversationChanged(const std::string& /*cwd*/, const std::string& /*session_id*/) const {
    return std::nullopt;
  }

  // For an agent whose conversations name no process: those of the folder, newest first, each with the last things
  // that its user wrote, by which a window that shows them tells its own. Empty when the agent records none.
  struct Written {
    std::string session_id;
    Strings prompts;  // the latest first
  };
  virtual std::vector<Written> RecentPrompts(const std::string& /*cwd*/) const { return {}; }

  // One line of at most 120 bytes and an ellipsis. Cached: an unchanged file is not read again.
  virtual std::string SessionTitle(const std::string& /*cwd*/, const std::string& /*session_id*/) const { return {}; }

  // Every conversation on disk, in no particular order.
  virtual std::vector<SessionInfo> ListSessions() const { return {}; }

  // What one complete transcript line records.
  virtual std::vector<UsageDelta> ParseUsageLine(std::string_view) const { return {}; }
  virtual std::vector<CommandEvent> ParseCommandEvents(std::string_view) const { return {}; }
  virtual ToolEvents ParseToolEvents(std::string_view) const { return {}; }

  // After how many characters the agent cuts a shell tool's output; 0 when not known.
  virtual int64_t ToolOutputCapChars() const { return 0; }

 private:
  friend bool DerivedTranscript(const Agent& agent);

  const AgentTraits traits_;
};

// An agent whose headless output tells what it is doing.
class ActivityParser {
 public:
  // One label of at most 120 characters for each tool call on a line of output.
  virtual Strings Activity(std::string_view line) const = 0;

 protected:
  ~ActivityParser() = default;
};

// The adapter with exactly that command name (a base name, not a path), or null.
const Agent* ByBin(std::string_view bin);

// claude, codex, grok, agy, opencode, pi.
std::vector<const Agent*> All();

// Whether the agent's TranscriptPath names an export of ours, which each call may rewrite, and not the agent's own
// file.
bool DerivedTranscript(const Agent& agent);

// Where such exports go. Until it is set there are none.
void SetTranscriptExportDir(const Path& directory);

}  // namespace orvane::agents
