// agent_standin <its folder> <the agent's arguments>. Tests install it with StandinAgent (standins/agent.h).
#include "base/collections.h"
#include "player.h"

int main(int argc, char** argv) {
  using namespace orvane::standin;
  if (argc < 2) return 2;
  const Invocation invocation{argv[1], {argv + 2, argv + argc}};
  if (invocation.Flag("--input-format") == "stream-json") return ChatPlayer(invocation)->Run();
  if (orvane::Has(invocation.args, "acp") || orvane::Has(invocation.args, "stdio")) {
    return AcpPlayer(invocation)->Run();
  }
  return (orvane::Has(invocation.args, "-p") ? HeadlessPlayer : TerminalPlayer)(invocation)->Run();
}
