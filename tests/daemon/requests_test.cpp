// Every method of the API, sent requests with every field set the way a generated client sets them, in JSON, in binary
// and as gRPC over HTTP/2, to a hub alone and to a hub whose calls go on to a node: whatever a request holds, each
// answer is a status, never a dropped connection, and both daemons answer after it. The requests are made from the
// descriptors, so a new method or field is covered as it comes.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <limits>
#include <memory>

#include "api/pool.h"
#include "base/io.h"
#include "http/client.h"
#include "http/testing/http2_client.h"
#include "rpc/api_services.h"
#include "rpc/envelope.h"
#include "standins/agent.h"
#include "test_daemon.h"

namespace orvane {
namespace {

namespace protobuf = google::protobuf;
using Field = protobuf::FieldDescriptor;

// The values that one request carries in every field.
enum class Values {
  kOrdinary,
  kEmpty,    // zero, "", and messages, elements and entries that hold nothing
  kLowest,   // the most negative, a NUL and control bytes, bytes that are not UTF-8, an enum number unknown to it
  kHighest,  // the largest, the last code point, every byte, the last enum value
  kLong,     // tens of KiB in each string and bytes
};
constexpr Values kAllValues[] = {Values::kOrdinary, Values::kEmpty, Values::kLowest, Values::kHighest, Values::kLong};

std::string nameOf(Values values) {
  switch (values) {
    case Values::kOrdinary:
      return "ordinary";
    case Values::kEmpty:
      return "empty";
    case Values::kLowest:
      return "lowest";
    case Values::kHighest:
      return "highest";
    case Values::kLong:
      return "long";
  }
  return "";
}

constexpr size_t kLongBytes = 24 * KiB;
// Messages within messages, as deep as the types lead until a type comes again on the way down: a workflow's graph
// holds steps whose branches hold graphs again.
constexpr int kTimesOnPath = 2;
// The long values stand in the messages of the first levels, and ordinary ones below, so that a request stays within
// a few MiB.
constexpr size_t kLongLevels = 2;

// The ids that a request's fields carry where the daemon routes by them: those of a Space and a window on the node
// that calls should reach. Empty ids leave the values as they are.
struct Route {
  std::string node, space, window;
};

class Filler {
 public:
  Filler(Values values, int branch, Route route) : values_(values), branch_(branch), route_(std::move(route)) {}

  void Fill(protobuf::Message& message) const {
    const protobuf::Descriptor& type = *message.GetDescriptor();
    if (fillKnownType(message)) return;
    path_.push_back(&type);
    for (int i = 0; i < type.field_count(); ++i) {
      const Field& field = *type.field(i);
      // Each branch of a oneof, one request after another.
      if (const auto* oneof = field.real_containing_oneof();
          oneof && oneof->field(branch_ % oneof->field_count()) != &field) {
        continue;
      }
      if (field.cpp_type() == Field::CPPTYPE_MESSAGE && tooOftenOnPath(field)) continue;
      if (field.is_map()) {
        fillMap(message, field);
      } else if (field.is_repeated()) {
        for (int element = 0; element < 2; ++element) add(message, field, element);
      } else {
        set(message, field);
      }
    }
    path_.pop_back();
  }

 private:
  // A message field, or a map whose values are messages, whose type is on the way down often enough already.
  bool tooOftenOnPath(const Field& field) const {
    const protobuf::Descriptor* type =
        field.is_map() ? field.message_type()->map_value()->message_type() : field.message_type();
    if (!type) return false;
    return std::ranges::count(path_, type) >= kTimesOnPath;
  }

  // A value that names what the daemon routes by, or the text that this request carries.
  std::string text(const Field& field, int element) const {
    if (values_ != Values::kEmpty) {
      if (field.name() == "workspace_id" && !route_.space.empty()) return route_.space;
      if (field.name() == "session_id" && !route_.window.empty()) return route_.window;
      if (field.name() == "node_id" && !route_.node.empty()) return route_.node;
    }
    switch (values_) {
      case Values::kOrdinary:
        return element == 0 ? "value" : "second value";
      case Values::kEmpty:
        return "";
      case Values::kLowest:
        return field.type() == Field::TYPE_BYTES ? std::string("\xff\xfe\x80\xc0", 4) : std::string("\0\x01\x1b[", 4);
      case Values::kHighest:
        if (field.type() == Field::TYPE_BYTES) {
          std::string every;
          for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
          return every;
        }
        return "\xf4\x8f\xbf\xbf \xf0\x9f\x98\x80 \xe2\x80\xae";
      case Values::kLong:
        if (path_.size() > kLongLevels) return element == 0 ? "value" : "second value";
        return std::string(kLongBytes, field.type() == Field::TYPE_BYTES ? '\xfe' : 'l');
    }
    return "";
  }

  template <class T>
  T number() const {
    switch (values_) {
      case Values::kOrdinary:
      case Values::kLong:
        return 7;
      case Values::kEmpty:
        return 0;
      case Values::kLowest:
        return std::numeric_limits<T>::lowest();
      case Values::kHighest:
        return std::numeric_limits<T>::max();
    }
    return 0;
  }

  int enumNumber(const Field& field) const {
    const protobuf::EnumDescriptor& type = *field.enum_type();
    switch (values_) {
      case Values::kOrdinary:
      case Values::kLong:
        return type.value(std::min(1, type.value_count() - 1))->number();
      case Values::kEmpty:
        return 0;
      case Values::kLowest:
        return -1;
      case Values::kHighest:
        return type.value(type.value_count() - 1)->number();
    }
    return 0;
  }

  void set(protobuf::Message& message, const Field& field) const {
    const protobuf::Reflection& r = *message.GetReflection();
    switch (field.cpp_type()) {
      case Field::CPPTYPE_INT32:
        return r.SetInt32(&message, &field, number<int32_t>());
      case Field::CPPTYPE_INT64:
        return r.SetInt64(&message, &field, number<int64_t>());
      case Field::CPPTYPE_UINT32:
        return r.SetUInt32(&message, &field, number<uint32_t>());
      case Field::CPPTYPE_UINT64:
        return r.SetUInt64(&message, &field, number<uint64_t>());
      case Field::CPPTYPE_DOUBLE:
        return r.SetDouble(&message, &field, number<double>());
      case Field::CPPTYPE_FLOAT:
        return r.SetFloat(&message, &field, number<float>());
      case Field::CPPTYPE_BOOL:
        return r.SetBool(&message, &field, values_ != Values::kEmpty);
      case Field::CPPTYPE_ENUM:
        return r.SetEnumValue(&message, &field, enumNumber(field));
      case Field::CPPTYPE_STRING:
        return r.SetString(&message, &field, text(field, 0));
      case Field::CPPTYPE_MESSAGE:
        return Fill(*r.MutableMessage(&message, &field));
    }
  }

  void add(protobuf::Message& message, const Field& field, int element) const {
    const protobuf::Reflection& r = *message.GetReflection();
    switch (field.cpp_type()) {
      case Field::CPPTYPE_INT32:
        return r.AddInt32(&message, &field, number<int32_t>());
      case Field::CPPTYPE_INT64:
        return r.AddInt64(&message, &field, number<int64_t>());
      case Field::CPPTYPE_UINT32:
        return r.AddUInt32(&message, &field, number<uint32_t>());
      case Field::CPPTYPE_UINT64:
        return r.AddUInt64(&message, &field, number<uint64_t>());
      case Field::CPPTYPE_DOUBLE:
        return r.AddDouble(&message, &field, number<double>());
      case Field::CPPTYPE_FLOAT:
        return r.AddFloat(&message, &field, number<float>());
      case Field::CPPTYPE_BOOL:
        return r.AddBool(&message, &field, values_ != Values::kEmpty);
      case Field::CPPTYPE_ENUM:
        return r.AddEnumValue(&message, &field, enumNumber(field));
      case Field::CPPTYPE_STRING:
        return r.AddString(&message, &field, text(field, element));
      case Field::CPPTYPE_MESSAGE:
        return Fill(*r.AddMessage(&message, &field));
    }
  }

  // Two entries, each with a key of its own, whatever the key's type.
  void fillMap(protobuf::Message& message, const Field& field) const {
    const protobuf::Descriptor& entry_type = *field.message_type();
    const Field& key = *entry_type.map_key();
    const Field& value = *entry_type.map_value();
    for (int element = 0; element < 2; ++element) {
      protobuf::Message& entry = *message.GetReflection()->AddMessage(&message, &field);
      const protobuf::Reflection& r = *entry.GetReflection();
      if (key.cpp_type() == Field::CPPTYPE_STRING) {
        r.SetString(&entry, &key, fmt::format("{}{}", text(key, element), element));
      } else {
        setNumber(entry, key, element);
      }
      if (value.cpp_type() == Field::CPPTYPE_MESSAGE) {
        Fill(*r.MutableMessage(&entry, &value));
      } else {
        set(entry, value);
      }
    }
  }

  // A key of another type than a string: one of its own for each entry.
  static void setNumber(protobuf::Message& entry, const Field& key, int element) {
    const protobuf::Reflection& r = *entry.GetReflection();
    switch (key.cpp_type()) {
      case Field::CPPTYPE_INT32:
        return r.SetInt32(&entry, &key, element);
      case Field::CPPTYPE_INT64:
        return r.SetInt64(&entry, &key, element);
      case Field::CPPTYPE_UINT32:
        return r.SetUInt32(&entry, &key, element);
      case Field::CPPTYPE_UINT64:
        return r.SetUInt64(&entry, &key, element);
      case Field::CPPTYPE_BOOL:
        return r.SetBool(&entry, &key, element == 1);
      default:
        return;
    }
  }

  // The well-known types hold what their JSON form can say.
  bool fillKnownType(protobuf::Message& message) const {
    if (auto* at = dynamic_cast<protobuf::Timestamp*>(&message)) {
      at->set_seconds(values_ == Values::kLowest    ? -62135596800
                      : values_ == Values::kHighest ? 253402300799
                      : values_ == Values::kEmpty   ? 0
                                                    : 1798761600);
      at->set_nanos(values_ == Values::kHighest ? 999999999 : 0);
      return true;
    }
    if (auto* object = dynamic_cast<protobuf::Struct*>(&message)) {
      if (values_ == Values::kEmpty) return true;
      auto& fields = *object->mutable_fields();
      fields["type"].set_string_value(values_ == Values::kLong ? std::string(kLongBytes, 's') : "object");
      fields["number"].set_number_value(number<double>());
      auto& list = *fields["list"].mutable_list_value();
      list.add_values()->set_bool_value(true);
      list.add_values()->set_null_value(protobuf::NULL_VALUE);
      (*list.add_values()->mutable_struct_value()->mutable_fields())["inner"].set_string_value("value");
      return true;
    }
    return false;
  }

  Values values_;
  int branch_;
  Route route_;
  mutable std::vector<const protobuf::Descriptor*> path_;  // the types on the way down to the message being filled
};

// The most branches that a oneof of the type, or of the types it holds, offers: so many requests set each branch.
int branchesOf(const protobuf::Descriptor* type, std::vector<const protobuf::Descriptor*>& path) {
  int most = 1;
  if (std::ranges::count(path, type) >= kTimesOnPath) return most;
  path.push_back(type);
  for (int i = 0; i < type->oneof_decl_count(); ++i) most = std::max(most, type->oneof_decl(i)->field_count());
  for (int i = 0; i < type->field_count(); ++i) {
    if (const protobuf::Descriptor* inner = type->field(i)->message_type())
      most = std::max(most, branchesOf(inner, path));
  }
  path.pop_back();
  return most;
}

int branchesOf(const protobuf::Descriptor* type) {
  std::vector<const protobuf::Descriptor*> path;
  return branchesOf(type, path);
}

enum class Form { kJson, kBinary, kGrpc };
constexpr Form kAllForms[] = {Form::kJson, Form::kBinary, Form::kGrpc};

std::string nameOf(Form form) {
  return form == Form::kJson ? "Connect JSON" : form == Form::kBinary ? "Connect binary" : "gRPC";
}

// Long enough for a call that does its work to answer, short enough that a stream that stays open ends soon.
constexpr int64_t kUnaryMs = 10'000, kStreamMs = 300;
constexpr Duration kWaitForAnswer = 30s;

// The daemon's answer: a status, or why there was none.
struct Answer {
  bool status = false;
  std::string text;
};

Answer viaHttp1(const std::string& url, const protobuf::MethodDescriptor& method, const protobuf::Message& request,
                Form form) {
  const bool json = form == Form::kJson, streaming = method.server_streaming();
  std::string body = json ? rpc::ToJson(request) : request.SerializeAsString();
  if (streaming) body = rpc::Envelope{0, std::move(body)}.Encode();
  const std::string type = fmt::format("application/{}{}", streaming ? "connect+" : "", json ? "json" : "proto");
  const Context ctx = Timeout(kWaitForAnswer);
  const http::Client client;
  const auto error = Try([&] {
    http::Response response =
        client.Do(ctx, {.method = "POST",
                        .url = fmt::format("{}/{}/{}", url, method.service()->full_name(), method.name()),
                        .headers = {{"Content-Type", type},
                                    {"Connect-Protocol-Version", "1"},
                                    {"Connect-Timeout-Ms", std::to_string(streaming ? kStreamMs : kUnaryMs)}},
                        .body = body});
    const std::string answer = ReadAll(ctx, response);
    if (!streaming || response.status != 200) return;
    // A stream ends with its end message, which holds its status.
    std::string_view rest = answer;
    while (rest.size() >= rpc::Envelope::kPrefixBytes) {
      const auto flags = static_cast<uint8_t>(rest[0]);
      const size_t size = (static_cast<uint8_t>(rest[1]) << 24) | (static_cast<uint8_t>(rest[2]) << 16) |
                          (static_cast<uint8_t>(rest[3]) << 8) | static_cast<uint8_t>(rest[4]);
      if (rest.size() < rpc::Envelope::kPrefixBytes + size) break;
      if (flags & rpc::Envelope::kEndOfStream) return;
      rest.remove_prefix(rpc::Envelope::kPrefixBytes + size);
    }
    throw Error("the stream ended without its end message");
  });
  return {!error, error ? error->what() : ""};
}

Answer viaGrpc(std::string_view address, const protobuf::MethodDescriptor& method, const protobuf::Message& request) {
  const auto error = Try([&] {
    const auto answer = http::Http2Post(
        Timeout(kWaitForAnswer), address, fmt::format("/{}/{}", method.service()->full_name(), method.name()),
        {{"content-type", "application/grpc"},
         {"te", "trailers"},
         {"grpc-timeout", fmt::format("{}m", method.server_streaming() ? kStreamMs : kUnaryMs)}},
        rpc::Envelope{0, request.SerializeAsString()}.Encode());
    if (answer.error != 0) throw Error("the stream was reset with code {}", answer.error);
    // A path that the role does not serve is answered in HTTP alone, which a gRPC client reads as its status.
    if (answer.status == 200 && !answer.trailers.Has("grpc-status") && !answer.headers.Has("grpc-status")) {
      throw Error("HTTP {} without grpc-status", answer.status);
    }
  });
  return {!error, error ? error->what() : ""};
}

// These end or replace the daemon that answers them, whatever else they hold: the method table's test calls them.
bool endsTheDaemon(const protobuf::MethodDescriptor& method) { return IsOneOf(method.name(), {"Shutdown", "Handoff"}); }

struct Setup {
  std::string service;
  bool through_node;  // the requests name a Space and a window of the hub's node "far"
};

void PrintTo(const Setup& setup, std::ostream* out) {
  *out << setup.service << (setup.through_node ? " through a node" : " on a hub");
}

class EveryField : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    if (GetParam().through_node) {
      node_.emplace(DaemonOptions{.args = {"--role", "node"}});
      node_agent_.emplace(node_->home().path());
      hub_.emplace(DaemonOptions{.args = {"--node", "far=" + node_->url()}});
    } else {
      hub_.emplace();
    }
    hub_agent_.emplace(hub_->home().path());
  }

  // A Space and a window of the node for each method, as the one before may have closed or removed them.
  Route routeFor() {
    if (!node_) return {};
    const std::string space = hub_->CreateSpace("requests", {}, "far");
    return {.node = "far", .space = space, .window = hub_->CreateWindow({"cat"}, space)};
  }

  void stillAnswers(const std::string& what) {
    EXPECT_FALSE(Try([&] { hub_->Handshake(); })) << "the hub no longer answers after " << what;
    if (node_) {
      EXPECT_FALSE(Try([&] { node_->Handshake(); })) << "the node no longer answers after " << what;
    }
  }

  std::optional<TestDaemon> node_, hub_;
  std::optional<StandinAgent> node_agent_, hub_agent_;
};

TEST_P(EveryField, EachRequestIsAnsweredWithAStatus) {
  api::RequireAllFiles();  // found by name
  const auto* service =
      protobuf::DescriptorPool::generated_pool()->FindServiceByName("korvel.v0." + GetParam().service);
  ASSERT_NE(service, nullptr);
  // Through a node, each request also goes to the node itself, as the hub sends what only nodes serve.
  std::vector<const TestDaemon*> targets = {&*hub_};
  if (node_) targets.push_back(&*node_);
  size_t sent = 0;
  for (int i = 0; i < service->method_count(); ++i) {
    const protobuf::MethodDescriptor& method = *service->method(i);
    if (endsTheDaemon(method)) continue;
    const Route route = routeFor();
    const std::unique_ptr<protobuf::Message> prototype(
        protobuf::MessageFactory::generated_factory()->GetPrototype(method.input_type())->New());
    for (const Values values : kAllValues) {
      for (int branch = 0, branches = branchesOf(method.input_type()); branch < branches; ++branch) {
        const std::unique_ptr<protobuf::Message> request(prototype->New());
        Filler(values, branch, route).Fill(*request);
        for (const TestDaemon* target : targets) {
          const std::string address(TrimPrefix(target->url(), "http://"));
          for (const Form form : kAllForms) {
            const std::string what =
                fmt::format("{} with {} values, branch {}, in {} to the {} ({} bytes)", method.name(), nameOf(values),
                            branch, nameOf(form), target == &*hub_ ? "hub" : "node", request->ByteSizeLong());
            const Answer answer = form == Form::kGrpc ? viaGrpc(address, method, *request)
                                                      : viaHttp1(target->url(), method, *request, form);
            EXPECT_TRUE(answer.status) << what << ": " << answer.text;
            stillAnswers(what);
            if (HasFailure()) return;
            ++sent;
          }
        }
      }
    }
  }
  fmt::print("{} requests\n", sent);
  EXPECT_GT(sent, 0u);
}

std::vector<Setup> allSetups() {
  std::vector<Setup> setups;
  for (const protobuf::ServiceDescriptor* service : rpc::ApiServices()) {
    for (const bool through_node : {false, true}) setups.push_back({service->name(), through_node});
  }
  return setups;
}

INSTANTIATE_TEST_SUITE_P(Api, EveryField, ::testing::ValuesIn(allSetups()), [](const auto& info) {
  return info.param.service + (info.param.through_node ? "ThroughANode" : "OnAHub");
});

}  // namespace
}  // namespace orvane
