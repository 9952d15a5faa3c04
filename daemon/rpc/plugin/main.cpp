// protoc-gen-orvane: writes x.rpc.h and x.rpc.cc, the service stubs of x.proto. rpc/service.h says how they are used.

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <map>
#include <memory>
#include <string>

namespace {

namespace protobuf = google::protobuf;
using protobuf::io::Printer;
using Variables = std::map<std::string, std::string>;

Variables variablesOf(const protobuf::MethodDescriptor& method) {
  const std::string request = "api::" + method.input_type()->name();
  const std::string response = "api::" + method.output_type()->name();
  const bool streams = method.server_streaming();
  const std::string stream = "Stream<" + response + ">&";
  return {
      {"service", method.service()->name()},
      {"method", method.name()},
      {"full_name", method.full_name()},
      {"path", "/" + method.service()->full_name() + "/" + method.name()},
      {"response", response},
      {"result", streams ? "void" : response},
      {"parameters", "const Context& ctx, const " + request + "& request" + (streams ? ", " + stream + " stream" : "")},
      {"unnamed_parameters", "const Context&, const " + request + "&" + (streams ? ", " + stream : "")},
  };
}

// Prints `unary` or `streaming` for each method of the service.
void printMethods(Printer& out, const protobuf::ServiceDescriptor& service, const char* unary,
                  const char* streaming = nullptr) {
  for (int i = 0; i < service.method_count(); ++i) {
    const auto& method = *service.method(i);
    out.Print(variablesOf(method), streaming && method.server_streaming() ? streaming : unary);
  }
}

void declare(Printer& out, const protobuf::ServiceDescriptor& service) {
  const Variables variables = {{"service", service.name()}};
  out.Print(variables, R"(
class $service$ {
 public:
  virtual ~$service$() = default;

)");
  printMethods(out, service, "  virtual $result$ $method$($parameters$);\n");
  out.Print(variables, R"(};

class $service$Client : public virtual $service$ {
 public:
  explicit $service$Client(Channel channel) : channel_(std::move(channel)) {}

)");
  printMethods(out, service, "  $result$ $method$($parameters$) override;\n");
  out.Print(variables, R"(
 private:
  Channel channel_;
};

void Mount$service$(http::Router& router, $service$& service);
)");
}

void define(Printer& out, const protobuf::ServiceDescriptor& service) {
  printMethods(out, service, R"(
$result$ $service$::$method$($unnamed_parameters$) {
  ThrowUnimplemented("$full_name$");
}
)");
  printMethods(out, service, R"(
$result$ $service$Client::$method$($parameters$) {
  return channel_.Call<$response$>(ctx, "$path$", request);
}
)",
               R"(
void $service$Client::$method$($parameters$) {
  channel_.CallStream(ctx, "$path$", request, stream);
}
)");
  out.Print("\nvoid Mount$service$(http::Router& router, $service$& service) {\n", "service", service.name());
  printMethods(out, service, "  router.Add(\"$path$\", Serve(service, &$service$::$method$));\n");
  out.Print("}\n");
}

class Generator : public protobuf::compiler::CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const protobuf::FileDescriptor* file, const std::string&, protobuf::compiler::GeneratorContext* context,
                std::string*) const override {
    const std::string stem = file->name().substr(0, file->name().rfind('.'));
    const auto write = [&](const char* suffix, const char* includes, auto print_service) {
      const std::unique_ptr<protobuf::io::ZeroCopyOutputStream> stream(context->Open(stem + suffix));
      Printer out(stream.get(), '$');
      out.Print("// Generated from $stem$.proto. Do not edit.\n", "stem", stem);
      out.Print(includes, "stem", stem);
      out.Print("\nnamespace orvane::rpc {\n");
      for (int i = 0; i < file->service_count(); ++i) print_service(out, *file->service(i));
      out.Print("\n}  // namespace orvane::rpc\n");
    };
    write(".rpc.h", "#pragma once\n\n#include \"$stem$.pb.h\"\n#include \"rpc/service.h\"\n", declare);
    write(".rpc.cc", "#include \"$stem$.rpc.h\"\n\n#include \"rpc/serve.h\"\n", define);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Generator generator;
  return protobuf::compiler::PluginMain(argc, argv, &generator);
}
