// Asks an agent of this machine for one JSON answer: without tools, in an empty folder, and within a time limit.
// Blocks the calling thread.
#pragma once

#include "agents/reply_only.h"
#include "team/host.h"

namespace orvane::team {

// How a tidy-up ended, in the journal's words.
struct TidyOutcome {
  api::MemoryJournalStatus status;
  std::string reason, summary;

  static TidyOutcome Skipped(std::string reason, std::string summary) {
    return {api::MEMORY_JOURNAL_STATUS_SKIPPED, std::move(reason), std::move(summary)};
  }
  static TidyOutcome Failed(std::string reason, std::string summary) {
    return {api::MEMORY_JOURNAL_STATUS_FAILED, std::move(reason), std::move(summary)};
  }
};

struct TidyQuestion {
  std::string agent, model, prompt;
  Duration timeout;
};

struct TidyAnswer {
  std::optional<TidyOutcome> failure;  // why there is no `reply.json`
  agents::ReplyOnlyResult reply;       // holds the usage even then
};

// Does not start an agent that is close to a usage limit. One that outlasts the limit or `ctx` is killed with its
// process group. Throws only when the folder cannot be made.
TidyAnswer AskTidyAgent(const Context& ctx, Host& host, const TidyQuestion& question, Time now);

}  // namespace orvane::team
