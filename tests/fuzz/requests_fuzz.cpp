// Any bytes decoded as the request of any method of the API, in JSON or in binary, as the server decodes them: within
// the budget of messages in flight and the estimate of what each will hold. A request that decodes can be encoded
// again, as the hub does to pass it on, and what it passes on decodes alike on the node, where it holds no more than
// the estimate said.
//
// The input's first two bytes choose the method, the third whether the rest is JSON (odd) or binary (even).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/error.h"
#include "rpc/api_services.h"
#include "rpc/envelope.h"
#include "rpc/intake.h"
#include "rpc/message.h"

using namespace orvane;
namespace protobuf = google::protobuf;

namespace {

// The request type of every method that the API's files declare, each once.
const std::vector<const protobuf::Message*>& requestTypes() {
  static const std::vector<const protobuf::Message*> types = [] {
    std::vector<const protobuf::Message*> found;
    for (const protobuf::ServiceDescriptor* service : rpc::ApiServices()) {
      for (int m = 0; m < service->method_count(); ++m) {
        const protobuf::Message* type =
            protobuf::MessageFactory::generated_factory()->GetPrototype(service->method(m)->input_type());
        if (std::find(found.begin(), found.end(), type) == found.end()) found.push_back(type);
      }
    }
    return found;
  }();
  return types;
}

// As the server reads a request: false where it refuses it.
bool decode(std::string bytes, bool json, protobuf::Message& message) {
  rpc::Intake intake(json ? rpc::kMaxJsonMessageBytes : rpc::kMaxMessageBytes);
  return !Try([&] { intake.Decode({}, std::move(bytes), json, message); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser's complaint of each string that is not UTF-8 would fill the log.
  static const bool quiet = (protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  if (size < 3) return 0;
  const auto& types = requestTypes();
  const protobuf::Message& type = *types[(data[0] << 8 | data[1]) % types.size()];
  const bool json = data[2] & 1;
  const std::unique_ptr<protobuf::Message> request(type.New());
  if (!decode(std::string(reinterpret_cast<const char*>(data) + 3, size - 3), json, *request)) return 0;

  // What the hub passes on to a node.
  const std::string passed_on = rpc::ToBinary(*request);
  const std::unique_ptr<protobuf::Message> on_node(type.New());
  if (!decode(passed_on, false, *on_node)) std::abort();
  // What the budget counted for it, before it was parsed, is at least what it holds: before anything reads its maps
  // through their repeated form, which copies them.
  if (rpc::DecodedBytes(passed_on, type) < on_node->SpaceUsedLong()) std::abort();
  protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  if (!differencer.Compare(*request, *on_node)) std::abort();
  // And the JSON that it answers with, where such a message can be written so.
  Try([&] { rpc::ToJson(*request); });
  return 0;
}
