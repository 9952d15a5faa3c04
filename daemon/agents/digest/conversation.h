// A conversation as a digest retells it, filled in by an adapter. Bounded in size. For one thread at a time.
#pragma once

#include <optional>
#include <set>

#include "agents/digest/tool_args.h"
#include "agents/transcript/content.h"

namespace orvane::agents {

struct Turn {
  enum class Role {
    kUser,
    kAssistant,
    kTool,
    kCompact,  // the agent compacted its context here
    kReport,   // sent in by another agent
  };

  Role role;
  std::string text;  // of a tool call: "name(argument)"
  std::string tool;
};

class Conversation {
 public:
  // Each cleans and caps its text, and adds nothing when none is left.
  void AddUser(std::string text);
  void AddAssistant(std::string_view text);
  void AddTool(std::string_view name, const ToolArgs& args);
  void SetSummary(std::string_view text);

  // The texts of an agent's message, and its blocks of `tool_call_type`.
  void AddReply(const Content& content, std::string_view tool_call_type);

  // A piece of a streamed message of the user or the agent, which ends with a change of speaker or with Flush.
  void Chunk(Turn::Role role, std::string_view text);
  void Flush();

  // The turns so far, with a message that is still being streamed.
  std::vector<Turn> Snapshot() const;

  const std::string& summary() const { return summary_; }  // the agent's latest, of what came before
  const Strings& files() const { return files_; }          // those it edited

  std::string cwd, branch;

 private:
  void add(Turn turn);

  std::vector<Turn> turns_;
  std::string summary_;
  Strings files_;
  std::set<std::string> known_files_;
  Turn pending_{Turn::Role::kUser};
};

// The optional interface of the adapters whose transcripts can be digested.
class DigestReader {
 public:
  // Adds what the complete lines from `offset` on say, and returns where the next call must begin. Throws when the file
  // cannot be opened.
  virtual uint64_t ReadDigest(const Path& path, uint64_t offset, Conversation& conversation) const = 0;

 protected:
  ~DigestReader() = default;
};

}  // namespace orvane::agents
