// A window may write anything into its request folders: no file may crash or hang the node that collects them, and
// what it offers the hub must be valid UTF-8. Its agent may send anything to the MCP server, which answers each line
// with JSON.
#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>

#include "base/files.h"
#include "base/log.h"
#include "rpc/message.h"
#include "tools/exchange/automation_exchange.h"
#include "tools/exchange/team_exchange.h"
#include "tools/files/request_folder.h"
#include "tools/mcp/server.h"

using namespace orvane;
using namespace orvane::tools;

namespace {

// A data directory for the whole run, removed at its end.
struct Scratch {
  Scratch() {
    log::SetSink([](log::Level, std::string_view) {});
  }
  ~Scratch() { TryRemoveAll(dir); }
  Path dir = MakeTempDir("orvane-fuzz-tools-");
};

const Path& dataDir() {
  static const Scratch scratch;
  return scratch.dir;
}

// Every string in it is valid UTF-8 already.
void requireText(const google::protobuf::Message& message) {
  std::unique_ptr<google::protobuf::Message> repaired(message.New());
  repaired->CopyFrom(message);
  rpc::RepairStrings(*repaired);
  if (!google::protobuf::util::MessageDifferencer::Equals(*repaired, message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const LiveWindows windows = {
      {.id = "w1", .workspace_id = "project", .chat_name = "chat", .agent = "claude", .employee_id = "e1"}};
  for (const std::string_view name : {kProposals, kRunRequests, kResultRequests, kTeamRequests}) {
    const RequestFolder folder(dataDir(), "w1", name);
    MakeDirs(folder.PathOf("r", kRequest).parent_path());
    WriteFile(folder.PathOf("r", kRequest), bytes);
  }
  requireText(SyncAgentRequests(dataDir(), windows, [](const std::string&) { return true; }, {}));
  requireText(CollectTeamRequests(dataDir(), windows));
  for (const std::string_view name : {kProposals, kRunRequests, kResultRequests, kTeamRequests}) {
    RequestFolder(dataDir(), "w1", name).Remove("r", kRequest);
  }

  StringReader in{std::string(bytes)};
  StringWriter out;
  ServeMCP({}, in, out, {});
  for (const std::string_view line : Split(TrimRight(out.text, "\n"), "\n")) {
    if (!line.empty() && !json::Valid(line)) std::abort();
  }
  return 0;
}
