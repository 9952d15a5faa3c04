// What is known of an ACP agent's session: its id, title, commands and settings. Agents announce settings either as
// "configOptions" or, in the older way, as "models" and "modes". Not thread-safe; the transport guards it.
#pragma once

#include "chat/transport.h"

namespace orvane::chat::acp {

class Session {
 public:
  struct Request {
    std::string method;
    json::Value params;
  };

  const SessionInfoEvent& info() const { return info_; }
  const std::string& id() const { return info_.agent_session_id; }

  // The answer that opens a session. A resumed one need not repeat its id.
  void Open(const json::Value& result, const std::string& resumed_id);

  // The Take functions return only what changed, which may be nothing at all.
  SessionInfoEvent TakeUpdate(const json::Value& update);

  // The request that changes a setting (throws ErrConfigUnsupported), and its success.
  Request ChangeRequest(const std::string& option_id, const std::string& value) const;
  SessionInfoEvent TakeChange(const Request& request, const json::Value& result);

  const ConfigOption* FindOption(const std::string& option_id) const;

  // The one among `wanted` to set first: a model decides which efforts and modes there are.
  Config::const_iterator NextToApply(const Config& wanted) const;

 private:
  using Options = std::vector<ConfigOption>;

  SessionInfoEvent replaceOptions(Options options);
  SessionInfoEvent takeMode(const std::string& mode);
  SessionInfoEvent takeCommands(const json::Value& list);

  SessionInfoEvent info_;
  bool has_native_options_ = false;
};

}  // namespace orvane::chat::acp
