// One of Claude Code's "can_use_tool" requests: how it is put to the user, and the decision that answers it. A value.
#pragma once

#include "chat/claude/tools.h"
#include "chat/transport.h"

namespace orvane::chat::claude {

class Permission {
 public:
  Permission(std::string request_id, const json::Value& request);

  // The request's event, after a notice when it is about a plan.
  void Announce(Events& out) const;

  // An empty option denies. Throws for an option that was not offered.
  json::Value Decide(const std::string& option_id) const;

  // Throws unless the request is a question.
  json::Value Answer(const Answers& answers) const;

 private:
  bool isPlan() const { return use_.name == "ExitPlanMode"; }
  void offer(std::string allow, std::string reject);

  ToolUse use_;
  json::Array suggestions_;  // the rules that allowing always would add; none when that is not offered
  PermissionRequest shown_;
};

}  // namespace orvane::chat::claude
