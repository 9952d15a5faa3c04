#include "hub/hub_api.h"

#include <google/protobuf/descriptor.h>

#include "api/pool.h"
#include "hub/profiles.h"
#include "rpc/serve.h"

namespace orvane::hub {
namespace {

// Every method of the service answers with `refusal`.
void mountSwitchedOff(http::Router& router, const std::string& name, const Error& refusal) {
  api::RequireAllFiles();
  const auto& service = *google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("korvel.v0." + name);
  for (int i = 0; i < service.method_count(); ++i) {
    const auto& method = *service.method(i);
    router.Add(fmt::format("/{}/{}", service.full_name(), method.name()),
               rpc::Serve({method.server_streaming(), [refusal](const Context&, rpc::ServerCall&) { throw refusal; }}));
  }
}

template <class Service>
void mount(http::Router& router, Service* service, void (*mount_service)(http::Router&, Service&),
           const std::string& name, Code code, const char* when_off) {
  service ? mount_service(router, *service) : mountSwitchedOff(router, name, Error(code, when_off));
}

// The API has no authentication, and a name that is rebound to loopback makes any page "same-origin" to a browser. So a
// foreign Origin is refused here, not just left without the headers.
http::Handler withCors(http::Handler next) {
  return [next = std::move(next)](const Context& ctx, http::Request& request, http::ResponseWriter& response) {
    const std::string_view origin = request.headers.Get("Origin");
    const bool allowed = IsOneOf(origin, {"orvane://localhost", "http://localhost:1420", "http://127.0.0.1:1420"});
    if (allowed) {
      response.headers.Set("Access-Control-Allow-Origin", origin);
      response.headers.Set("Access-Control-Allow-Methods", "POST, OPTIONS");
      response.headers.Set("Access-Control-Allow-Headers",
                           "Content-Type, Connect-Protocol-Version, Connect-Timeout-Ms");
      response.headers.Set("Access-Control-Expose-Headers", "Connect-Protocol-Version");
      response.headers.Set("Vary", "Origin");
    }
    // A preflight too: a page is told at once that it may not call, rather than find out from its call.
    if (!allowed && !origin.empty()) {
      response.SendError(ctx, 403, "forbidden");
    } else if (request.method == "OPTIONS") {
      response.status = 204;
    } else {
      next(ctx, request, response);
    }
  };
}

}  // namespace

http::Handler HubApi::Handler(const Services& services) {
  http::Router router;
  rpc::MountSessionService(router, sessions_);
  rpc::MountEventService(router, events_);
  rpc::MountWorkspaceService(router, workspaces_);
  rpc::MountAgentService(router, agents_);
  rpc::MountStatsService(router, stats_);
  mount(router, services.account, rpc::MountAccountService, "AccountService", Code::kUnavailable,
        "account service is not configured");
  mount(router, services.automations, rpc::MountAutomationService, "AutomationService", Code::kUnimplemented,
        "automations are off on this hub");
  mount(router, services.models, rpc::MountModelService, "ModelService", Code::kUnimplemented,
        "voice models are off on this hub");
  mount(router, services.team, rpc::MountTeamService, "TeamService", Code::kUnimplemented, "team is off on this hub");
  MountProfiles(router);
  return withCors(std::move(router));
}

}  // namespace orvane::hub
