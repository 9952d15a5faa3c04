// What a tidy agent answers, and the checks that it must pass before anything is written: the agent is not trusted.
// Pure functions.
#pragma once

#include "base/json.h"

namespace orvane::team {

struct TidyTopicAppend {
  std::string topic, append_markdown;

  void Fields(json::Fields& field);
};

struct TidyProposal {
  std::string new_memory_md;
  std::vector<TidyTopicAppend> file_to_topics;
  std::string summary;
};

// The JSON schema that the agent is asked to keep to.
extern const std::string_view kTidySchema;

// Throws "decode tidy proposal: ...", also when there is no `new_memory_md`.
TidyProposal ParseTidyProposal(std::string_view json);

struct TidyRejection {
  std::string reason;  // a word, such as "too_many_removed"
  std::string detail;
};

// The first rule that the proposal breaks, if any.
std::optional<TidyRejection> ValidateTidyProposal(std::string_view old_memory, const TidyProposal& proposal);

}  // namespace orvane::team
