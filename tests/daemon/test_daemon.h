// The built daemon under test: in a home of its own, with an environment built from nothing and free loopback ports.
// When the fixture goes it ends the daemon and every process that was started in that home.
#pragma once

#include "base/process.h"
#include "base/tasks.h"
#include "base/testing/testing.h"
#include "korvel/v0/event.rpc.h"
#include "korvel/v0/session.rpc.h"
#include "korvel/v0/stats.rpc.h"
#include "korvel/v0/workspace.rpc.h"
#include "rpc/testing/support.h"

namespace orvane {

using rpc::Proto;

struct DaemonOptions {
  Strings args;  // more for `serve`
  Env env;       // on top of the bare one
  Path program = BuiltProgram("bin/orvaned");
  bool start = true;  // false: prepare its home first, then call Start
  Path home_parent;   // where its home is made, if not in the system's temporary directory
};

// Another user of this machine, `nobody`, for what a second local user may do to the daemon's files. Only root may act
// as another user or give a file to one.
struct OtherUser {
  // Why this machine cannot give one; nothing when it can.
  static std::optional<std::string> Unavailable();

  uid_t uid = 0;
  gid_t gid = 0;

  OtherUser();
  // Runs `script` with sh as that user, in a bare environment, to its end.
  RunResult Run(const std::string& script) const;
  // Makes it the owner of `path`, without following a link.
  void Own(const Path& path) const;
};

// A loopback port that nothing else takes while this lives, and on which nothing listens yet. It lies below the range
// from which the system hands out ports, to other programs' connections as well as to listeners of port 0, and a lock
// file keeps the other test processes off it. One that FreeLoopbackPort found free may be taken by any connection
// before it is listened on.
class ReservedPort {
 public:
  ReservedPort();

  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  File held_;
};

class TestDaemon {
 public:
  explicit TestDaemon(DaemonOptions options = {});
  ~TestDaemon();

  // Returns once it serves. After a stop, it comes back on the same port.
  void Start();
  ExitStatus Stop(int signal = SIGTERM);
  ExitStatus Wait();

  // A live upgrade to a copy of `program`; returns once the new image serves.
  void Upgrade(const Path& program = BuiltProgram("test-bin/orvaned-next"));

  const TempDir& home() const { return home_; }
  Path data_dir() const { return home_ / ".orvane"; }
  const Env& env() const { return env_; }
  DaemonOptions& options() { return options_; }
  pid_t pid() const { return process_->pid(); }
  std::string url() const { return "http://" + address_; }
  const std::string& address() const { return address_; }  // host:port
  std::string log() const { return TryReadFile(home_ / "daemon.out").value_or(""); }
  // How many images have begun to serve: one more after each live upgrade.
  size_t Images() const;
  const rpc::Channel& channel() const { return *channel_; }

  // daemon.Client<rpc::TeamServiceClient>().ListEmployees(Patiently(), {})
  template <class ServiceClient>
  ServiceClient Client() const {
    return ServiceClient(*channel_);
  }
  auto sessions() const { return Client<rpc::SessionServiceClient>(); }
  auto workspaces() const { return Client<rpc::WorkspaceServiceClient>(); }
  auto events() const { return Client<rpc::EventServiceClient>(); }

  api::HandshakeResponse Handshake() const;
  // The usage statistics once `shown` holds of them; none when it does not in time.
  std::optional<api::GetUsageStatsResponse> UsageOnce(
      const std::function<bool(const api::GetUsageStatsResponse&)>& shown,
      const api::GetUsageStatsRequest& request = {}) const;

  // These return the new id.
  std::string CreateSpace(const std::string& name, const Path& root = {}, const std::string& node_id = "") const;
  std::string CreateWindow(const Strings& argv, const std::string& workspace_id = "",
                           const std::string& name = "") const;

  // Throws when it is not listed.
  api::Session Window(const std::string& id) const;
  uint64_t Type(const std::string& id, const std::string& input, const std::string& client = "",
                uint64_t seq = 0) const;
  int Kill(const std::string& id, int signal = 0) const;
  // Stops the daemon, every thread of it, until what this gives goes: as a machine that starves it, or a node behind a
  // link that takes what it is sent and answers nothing.
  Cleanup<std::function<void()>> StandStill() const;
  // The same, as a debugger holds it: every thread taken and let go by ptrace, and no SIGCONT sent.
  Cleanup<std::function<void()>> HoldAsADebugger() const;

  // A window's output from its start: until it holds `text`, or to its end. These throw, with what came, when it
  // doesn't.
  std::string OutputUntil(const std::string& id, std::string_view text) const;
  std::string OutputToEnd(const std::string& id) const { return OutputUntil(id, ""); }

  // Runs the built program in this daemon's environment.
  RunResult Run(const Strings& args, const Path& program = BuiltProgram("bin/orvaned")) const;

 private:
  void reconnect() { channel_.emplace(url()); }

  const TempDir home_;
  DaemonOptions options_;
  Env env_;
  // For the daemon's whole life, which its restarts listen on again, so that nothing takes them while it is down.
  const ReservedPort port_, cache_proxy_port_;
  std::string address_;
  std::optional<rpc::Channel> channel_;
  std::optional<Process> process_;
};

// How long a client waits for a call that keeps one of the daemon's threads busy for a while, as a walk of a run that
// plans many steps or the largest messages do. A sanitizer's build does that work several times more slowly, and more
// so on a busy machine.
#ifdef ORVANE_SANITIZED
inline constexpr Duration kCallPatience = 6 * kPatience;
#else
inline constexpr Duration kCallPatience = kPatience;
#endif

// What process `pid` has resident (VmRSS), and the most that it has had at once (VmHWM).
size_t ResidentBytes(pid_t pid);
size_t PeakResidentBytes(pid_t pid);

// What a bound of `bytes` on what a process holds allows in this build, with room for a sanitizer's own memory. Its
// allocator keeps what was freed for a while: a GiB at most in these tests. A thread sanitizer also shadows each byte
// of the heap that was touched with two of its own, which stay resident while the allocator keeps the memory, so beside
// that GiB it holds three times what the bound lets the process hold. A run whose variables reach their bound peaks at
// 0.5 GB in the release build, 1.1 GB under an address sanitizer and some 3 GB under a thread sanitizer, which comes to
// 8 GB there without the bound.
constexpr size_t MemoryBound(size_t bytes) {
#if defined(ORVANE_TSAN)
  return 3 * bytes + GiB;
#elif defined(ORVANE_SANITIZED)
  return bytes + GiB;
#else
  return bytes;
#endif
}

// Kills every process whose HOME is `home`, however far it has detached itself.
void KillProcessesAtHome(const Path& home);

// Writes the record of a window in `file` (its meta.json, chatmeta.json or the state of a live upgrade) again as the
// version before wrote it, which knew no usage start. Throws when it records none.
void WriteAsTheVersionBefore(const Path& file);

// How far the text counts "1\n2\n..." with nothing out of place; an unfinished last line is not counted. Throws at
// the first line that is out of place.
int CountsUpTo(std::string_view text);

}  // namespace orvane
