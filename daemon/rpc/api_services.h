// The services of the API, as the descriptors of its schema files give them: for whatever must go through every
// method, such as the tests that call each one.
#pragma once

#include <vector>

namespace google::protobuf {
class ServiceDescriptor;
}

namespace orvane::rpc {

// In the order of the schema files, and of the services in each.
std::vector<const google::protobuf::ServiceDescriptor*> ApiServices();

}  // namespace orvane::rpc
