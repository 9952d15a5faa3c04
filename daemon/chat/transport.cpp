/*
 * Chooses by the command's base name how an agent's command line is built and which transport
 * speaks to it.
 */
#include "chat/transport.h"

#include "chat/acp/transport.h"
#include "chat/claude/argv.h"
#include "chat/claude/transport.h"

namespace orvane::chat {
namespace {

// The command line is fixed: everything else travels in the protocol.
Spec acpSpec(const Strings& argv) {
  // Both functions hold copies, since the Spec outlives `argv`.
  return {[argv](const ArgvSpec&) { return argv; },
          [bin = argv[0]](Wiring wiring) { return std::make_unique<acp::Transport>(bin, std::move(wiring)); }};
}

}  // namespace

std::optional<Spec> SpecFor(std::string_view command) {
  // A path counts as its last part, and the ACP command lines below begin with that bare name, not
  // with the path.
  const std::string bin = BaseName(command);
  if (bin == "claude") {
    return Spec{claude::Argv, [](Wiring wiring) { return std::make_unique<claude::Transport>(std::move(wiring)); }};
  }
  if (bin == "grok") return acpSpec({bin, "agent", "--no-leader", "stdio"});
  if (bin == "opencode" || bin == "agy") return acpSpec({bin, "acp"});
  return std::nullopt;
}

bool SupportsTeamInstructions(std::string_view command) {
  return IsOneOf(BaseName(command), {"claude", "grok", "agy"});
}

}  // namespace orvane::chat
