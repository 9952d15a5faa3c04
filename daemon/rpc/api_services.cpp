/*
 * Collects the service descriptors by asking one message of each schema file for the file that
 * declares it.
 */
#include "rpc/api_services.h"

#include <google/protobuf/descriptor.h>

#include "api/api.h"
#include "korvel/v0/account.pb.h"
#include "korvel/v0/agent.pb.h"
#include "korvel/v0/automation.pb.h"
#include "korvel/v0/event.pb.h"
#include "korvel/v0/model.pb.h"
#include "korvel/v0/session.pb.h"
#include "korvel/v0/stats.pb.h"
#include "korvel/v0/team.pb.h"
#include "korvel/v0/workspace.pb.h"

namespace orvane::rpc {

std::vector<const google::protobuf::ServiceDescriptor*> ApiServices() {
  std::vector<const google::protobuf::ServiceDescriptor*> services;
  // Any message of a file would do, since only its file() is used. The services of a schema file
  // without an entry here stay out of the list.
  for (const google::protobuf::FileDescriptor* file :
       {api::StartLoginRequest::descriptor()->file(), api::ListAgentsRequest::descriptor()->file(),
        api::ListAutomationsRequest::descriptor()->file(), api::HandshakeRequest::descriptor()->file(),
        api::ListModelsRequest::descriptor()->file(), api::ListSessionsRequest::descriptor()->file(),
        api::GetHostStatsRequest::descriptor()->file(), api::ListEmployeesRequest::descriptor()->file(),
        api::ListWorkspacesRequest::descriptor()->file()}) {
    for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i));
  }
  // The descriptors belong to protobuf's generated pool and last as long as the program; callers
  // must not delete them.
  return services;
}

}  // namespace orvane::rpc
