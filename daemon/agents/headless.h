// Headless runs: an agent started once, without a terminal, with one prompt. Pure functions; thread-safe.
#pragma once

#include <map>

#include "agents/agent.h"

namespace orvane::agents {

inline constexpr Sentinel ErrHeadlessUnsupported{"headless mode not supported by this agent"};
inline constexpr Sentinel ErrNoRole{"unknown headless agent"};

// Both enums have the API's numbers, and may hold any other.
enum HeadlessMode : int { HeadlessReadOnly = 1, HeadlessChangesCode = 2 };
enum ToolsPreset : int { ToolsDefault = 0, ToolsReadOnly = 1, ToolsEdit = 2, ToolsEditCommands = 3 };

// "read_only", "edit", "edit_and_commands"; "" for any other.
std::string ToolsPresetName(ToolsPreset preset);

struct HeadlessTools {
  ToolsPreset preset = ToolsDefault;
  Strings commands;     // the command prefixes that ToolsEditCommands allows
  Strings allow, deny;  // in the agent's own rule syntax
};

// An empty field is not set.
struct HeadlessOpts {
  std::string resume;
  std::string schema_json;  // the JSON Schema of the final answer
  std::string schema_file;  // a file that holds the same
  std::string model, effort;
  HeadlessTools tools;
};

struct HeadlessResult {
  std::string result;  // the final answer
  std::string session_id;
  double cost_usd = 0;
  int64_t input_tokens = 0;   // with cache reads and writes
  int64_t output_tokens = 0;  // with reasoning
  std::string error;          // the agent's own text; empty when the output shows no failure
  std::string structured;     // JSON, when the agent returns it apart from `result`
  std::string model;

  bool operator==(const HeadlessResult&) const = default;
};

// What an automation may ask of an agent.
struct HeadlessCaps {
  Strings models;   // those to offer; any well-formed name is taken
  Strings efforts;  // empty: it takes none
  std::vector<ToolsPreset> presets = {ToolsReadOnly, ToolsEdit, ToolsEditCommands};
  bool tool_rules = false;                       // it takes allow and deny rules
  bool effort_in_model = false;                  // the effort is part of the model's name
  std::map<std::string, Strings> model_efforts;  // narrower lists for single models
};

// What a run may do, from its mode, preset and full-access switch.
enum class ToolLevel { kRead, kEdit, kEditCommands, kFull };

class HeadlessAgent : public Agent {
 public:
  using Agent::Agent;

  // The arguments after the program's name, and the extra environment. Both throw ErrHeadlessUnsupported for an invalid
  // mode; the first also for what the agent cannot express, and for a model, effort or resume id that begins with "-".
  Strings HeadlessArgv(const std::string& prompt, HeadlessMode mode, bool full_access,
                       const HeadlessOpts& opts = {}) const;
  Env HeadlessEnv(HeadlessMode mode, bool full_access, const HeadlessOpts& opts = {}) const;

  virtual agents::HeadlessCaps HeadlessCaps() const = 0;

  // Reads a run's standard output, or any head or tail of it. Never fails.
  virtual HeadlessResult ParseHeadless(std::string_view output) const = 0;

  // Sets the counts of a finished run that began at `started_at_ms` (Unix milliseconds) to what that run cost, where
  // its output tells the conversation's running total instead. Never fails.
  virtual void CountOwnUsage(HeadlessResult& /*result*/, int64_t /*started_at_ms*/) const {}

 private:
  // Called only with a level, an effort and rules that the capabilities allow.
  virtual Strings argvAt(ToolLevel level, const std::string& prompt, const HeadlessOpts& opts) const = 0;
  virtual Env envAt(ToolLevel, const HeadlessTools&) const { return {}; }
};

// The adapter with exactly that command name when it can run headless, or null.
const HeadlessAgent* Headless(std::string_view bin);

// Throws the first problem of an automation role, worded for the user; ErrNoRole when the agent cannot run headless.
void CheckHeadless(std::string_view bin, bool read_only, const std::string& model, const std::string& effort,
                   const HeadlessTools& tools);

// "quota", "auth", "infra" or "" for an agent's failure text.
std::string ClassifyError(std::string_view text);

// Whether an "infra" failure's text says that the model's API refused it for its rate rather than failed to answer.
bool IsRateLimited(std::string_view text);

// What a retry after an "infra" failure names as its cause: "rate limit" or "network error".
std::string_view InfraCause(std::string_view text);

}  // namespace orvane::agents
