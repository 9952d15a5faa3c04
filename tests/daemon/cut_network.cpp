/*
 * Moves the calling thread into a new network namespace, where nft rules drop a port's packets.
 * The constructor makes the table and chain to which Cut adds rules and which Heal empties, so a
 * test can cut and heal again and again. NodeOutOfReach goes through these rules, or through
 * signals to the node's process.
 */
#include "cut_network.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/env.h"
#include "base/process.h"
#include "base/testing/testing.h"

namespace orvane {
namespace {

void run(Strings argv) {
  argv[0] = *LookPath(argv[0], kSystemPath);
  const RunResult result = RunCommand(Patiently(), {.argv = argv, .merge_stderr = true});
  if (!result.ok()) throw Error("{}: {}: {}", Join(argv, " "), result.status.ToString(), Trim(result.out));
}

}  // namespace

std::optional<std::string> CutNetwork::Unavailable() {
  if (::geteuid() != 0) return "a network namespace needs root";
  if (!LookPath("nft", kSystemPath)) return "nft is missing (Debian's nftables)";
  if (!LookPath("ip", kSystemPath)) return "ip is missing (Debian's iproute2)";
  return std::nullopt;
}

// before_ is opened ahead of unshare, so it still names the old namespace; thread-self, since
// unshare moves the calling thread alone.
CutNetwork::CutNetwork() : before_(File::Open("/proc/thread-self/ns/net", O_RDONLY)) {
  if (::unshare(CLONE_NEWNET) < 0) ThrowErrno("unshare a network namespace");
  run({"ip", "link", "set", "lo", "up"});
  run({"nft", "add table inet cuts; add chain inet cuts out { type filter hook output priority 0; }"});
}

CutNetwork::~CutNetwork() {
  if (::setns(before_.fd(), CLONE_NEWNET) < 0) ADD_FAILURE() << "the test stays in its network namespace";
}

void CutNetwork::Cut(uint16_t port) {
  // Both ends send through this one output hook: dport matches what goes to the port, sport what
  // it answers.
  run({"nft",
       fmt::format("add rule inet cuts out tcp dport {0} drop; add rule inet cuts out tcp sport {0} drop", port)});
}

// Flushing drops the rules but keeps the chain for the next Cut.
void CutNetwork::Heal() { run({"nft", "flush chain inet cuts out"}); }

uint16_t CutNetwork::PortOf(std::string_view url) {
  return ParseInt<uint16_t>(orvane::Cut(url, "127.0.0.1:").after).value();
}

void NodeOutOfReach::Cut() {
  if (network_) {
    network_->Cut(CutNetwork::PortOf(node_.url()));
  } else {
    ::kill(node_.pid(), SIGSTOP);
    ::waitpid(node_.pid(), nullptr, WUNTRACED);  // its threads stop one by one
  }
  cut_ = true;
}

void NodeOutOfReach::Heal() {
  network_ ? network_->Heal() : void(::kill(node_.pid(), SIGCONT));
  cut_ = false;
}

}  // namespace orvane
