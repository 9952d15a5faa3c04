// All that a daemon in role "all" serves. Owned by the daemon; it outlives the server.
#pragma once

#include "hub/agent_front.h"
#include "hub/event_front.h"
#include "hub/session_front.h"
#include "hub/stats_front.h"
#include "hub/workspace_front.h"
#include "korvel/v0/account.rpc.h"
#include "korvel/v0/model.rpc.h"
#include "korvel/v0/team.rpc.h"

namespace orvane::hub {

// The services that features bring. One that is null answers that it is switched off.
struct Services {
  rpc::AccountService* account = nullptr;
  rpc::AutomationService* automations = nullptr;
  rpc::ModelService* models = nullptr;
  rpc::TeamService* team = nullptr;
};

class HubApi {
 public:
  HubApi(Core& core, Bridges& bridges, node::DaemonControl control)
      : sessions_(core, bridges), events_(core, std::move(control)), workspaces_(core), agents_(core), stats_(core) {}

  // Web pages reach it only from the desktop client's own origins.
  http::Handler Handler(const Services& services);

 private:
  SessionFront sessions_;
  EventFront events_;
  WorkspaceFront workspaces_;
  AgentFront agents_;
  StatsFront stats_;
};

}  // namespace orvane::hub
