// Reply-only runs: an agent without tools or memory gives one JSON object. Pure functions; thread-safe.
#pragma once

#include <optional>

#include "agents/headless.h"

namespace orvane::agents {

struct ReplyOnlyCommand {
  Strings args;       // after the program's name
  std::string input;  // for its standard input; empty: none
};

struct [[nodiscard]] ReplyOnlyResult {
  // Why there is no `json`. Not thrown, since a failed run has still spent the tokens below.
  std::optional<Error> error;

  std::string json;  // the answer object, as it stood
  std::string text;  // the whole answer
  std::string model;
  int64_t input_tokens = 0, output_tokens = 0;
  double cost_usd = 0;
};

// The optional interface of the adapters that can do it.
class ReplyOnlyAgent {
 public:
  // The schema and the model have been checked, and may be empty.
  virtual ReplyOnlyCommand ReplyOnly(const std::string& prompt, const std::string& schema,
                                     const std::string& model) const = 0;

 protected:
  ~ReplyOnlyAgent() = default;
};

// Blanks around the agent's name are ignored by all three.
bool SupportsReplyOnly(std::string_view agent);

// Throws for an agent that cannot, a blank prompt, a bad model and a schema that is not JSON.
ReplyOnlyCommand ReplyOnlyArgv(std::string_view agent, const std::string& prompt, std::string_view schema,
                               std::string_view model);

ReplyOnlyResult ExtractReplyOnlyResult(std::string_view agent, std::string_view output);

}  // namespace orvane::agents
