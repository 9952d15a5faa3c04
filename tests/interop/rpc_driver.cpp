// rpc_driver serve                                  prints its URL and serves ScriptedService until its input ends
// rpc_driver call <url> <method> <json> <timeout>   prints each answer as JSON, then "error <code> <message>" if any

#include "base/process.h"
#include "http/server.h"
#include "rpc/testing/scripted_service.h"
#include "rpc/testing/support.h"

namespace orvane {
namespace {

void serve() {
  rpc::ScriptedService service;
  http::Router router;
  rpc::MountSessionService(router, service);
  const http::Server server(Listener::Tcp("127.0.0.1:0"), router);
  Stream::Standard(1).Write({}, fmt::format("http://{}\n", server.address()));
  Stream input = Stream::Standard(0);
  ReadAll({}, input);
}

void call(const Context& ctx, std::string_view url, std::string_view method, std::string_view request) {
  rpc::SessionServiceClient client{rpc::Channel(url)};
  const auto print = [](const rpc::Message& message) { fmt::print("{}\n", rpc::ToJson(message)); };
  rpc::StreamTo<api::OutputChunk> output(print);
  const auto error = Try([&] {
    method == "RelayHttp" ? print(client.RelayHttp(ctx, rpc::Proto<api::RelayHttpRequest>(request)))
                          : client.AttachSession(ctx, rpc::Proto<api::AttachSessionRequest>(request), output);
  });
  if (error) fmt::print("error {} {}\n", static_cast<int>(error->code().value()), *error);
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  using namespace orvane;
  PrepareProcess();
  const Strings args(argv + 1, argv + argc);
  args.at(0) == "serve" ? serve() : call(Timeout(ParseDuration(args.at(4))), args[1], args[2], args[3]);
}
