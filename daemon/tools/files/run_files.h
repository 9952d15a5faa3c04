// What a window writes to start a run or to read one's report, and the answers that the node writes back.
#pragma once

#include "api/api.h"
#include "base/json.h"
#include "korvel/v0/automation.pb.h"

namespace orvane::tools {

using TextMap = std::map<std::string, std::string>;

struct RunRequestFile {
  std::string id, automation_id;
  int64_t created_at_ms = 0;
  TextMap inputs;

  void Fields(json::Fields& field);
};

struct ResultRequestFile {
  std::string id, run_id;
  int64_t created_at_ms = 0;

  void Fields(json::Fields& field);
};

// The hub's answer to a proposal or a run request.
struct RequestStatus {
  std::string id;
  std::string kind;   // the proposal's
  std::string state;  // read it through AckState
  std::string automation_id, message, run_id;
  int64_t at_ms = 0;

  void Fields(json::Fields& field);
};

struct RunOutcomeFile {
  std::string run_id;
  std::string state;  // empty when the hub knows no such run
  std::string output, pr_url, reason, automation_id, automation_name;
  int64_t finished_at_ms = 0;
  std::string error_kind, branch, trigger;
  Strings steps;
  int64_t at_ms = 0;

  void Fields(json::Fields& field);
};

// Shortened so that its reader will take it.
RunOutcomeFile OutcomeFileOf(const api::RunOutcome& outcome, int64_t now_ms);

}  // namespace orvane::tools
