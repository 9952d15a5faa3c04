/*
 * Tests when a VM is put to sleep, with a fake container runtime and a node served over HTTP. The
 * time of each look is an argument, so hours pass without waiting. The fixture is itself a feature
 * of the core: it can call the node busy, and it notes the hook before a stop in the same list as
 * the runtime's stop, which makes their order visible.
 */
#include "base/files.h"
#include "base/net.h"
#include "base/testing/testing.h"
#include "http/server.h"
#include "hub/vms/vms.h"

namespace orvane::hub {
namespace {

class FakeRuntime final : public vm::Runtime {
 public:
  void Available(const Context&) const override {}
  void Build(const Context&, const Path&, const std::string&) const override {}
  void Delete(const Context&, const std::string&) const override {}
  void HasImage(const Context&, const std::string&) const override {}
  std::string Isolation() const override { return "docker"; }
  std::string Name() const override { return "docker"; }
  void Run(const Context&, const vm::Spec&) const override {}
  void Start(const Context&, const std::string&) const override {}
  // A container that was never entered in the map counts as missing.
  vm::State StateOf(const Context&, const std::string& name) const override {
    return ValueOr(*states.Lock(), name, vm::State::kMissing);
  }
  void Stop(const Context&, const std::string& name) const override {
    // Noted before the hook and the failure, so that a failed attempt shows up too. The state
    // changes last, so a throw leaves the container running.
    calls.Lock()->push_back("stop");
    if (while_stopping) while_stopping();
    if (stop_failure) throw *stop_failure;
    (*states.Lock())[name] = vm::State::kStopped;
  }

  mutable Guarded<std::map<std::string, vm::State>> states;
  mutable Guarded<Strings> calls;
  std::optional<Error> stop_failure;
  std::function<void()> while_stopping;
};

// The VM's node: its windows, the newest of which was last active at `activity_ms`.
class Windows final : public rpc::SessionService {
 public:
  api::ListSessionsResponse ListSessions(const Context&, const api::ListSessionsRequest&) override {
    api::ListSessionsResponse response;
    response.add_sessions()->set_last_activity_ms(activity_ms);
    // A second, older window, so that the newest activity has to be picked out of several.
    response.add_sessions()->set_last_activity_ms(-1);
    return response;
  }
  std::atomic<int64_t> activity_ms = 0;
};

class Hibernation : public ::testing::Test, public Feature {
 protected:
  Hibernation() {
    core.features.Add(*this);
    // The list and the container's state are in place before Vms is built on the folder, which is
    // why `vms` is an optional filled at the end.
    data.Write("vms.json", fmt::format(R"([{{"node_id": "vm-1", "container": "orvane-vm-1", "workspace_id": "w",
                                            "port": {}}}])",
                                       SplitHostPort(server.address()).port));
    (*runtime.states.Lock())["orvane-vm-1"] = vm::State::kRunning;
    vms.emplace(core, runtime, data.path());
  }

  void MachineStopping(const Context&, const std::string& node_id) override {
    runtime.calls.Lock()->push_back("save " + node_id);
  }
  bool BusyOn(const std::string&) override { return busy; }

  // One look, made `after` past the start, with an idle period of 30 minutes.
  Strings hibernate(Duration after) { return vms->Hibernate({}, start + after, 30min); }
  bool down() const { return core.nodes.Remote("vm-1")->Down(); }

  static http::Router routes(Windows& windows) {
    http::Router router;
    rpc::MountSessionService(router, windows);
    return router;
  }

  TempDir data;
  Windows windows;
  http::Server server{Listener::Tcp("127.0.0.1:0"), routes(windows)};
  Node local;
  Core core{local, {}, "dev"};
  FakeRuntime runtime;
  std::optional<Vms> vms;
  std::atomic<bool> busy = false;
  const Time start = Clock::Real().Now();
};

TEST_F(Hibernation, AVmSleepsOnlyAfterAWholeIdlePeriod) {
  EXPECT_THAT(hibernate(0min), IsEmpty()) << "the first look starts its clock";
  EXPECT_THAT(hibernate(29min), IsEmpty());
  // Activity at 10 minutes moves the clock there: at 31 minutes only 21 have passed, and at 40 the
  // whole 30.
  windows.activity_ms = UnixMs(start + 10min);
  EXPECT_THAT(hibernate(31min), IsEmpty());
  runtime.while_stopping = [&] { core.nodes.MarkUp("vm-1"); };  // as a probe that came just then would
  EXPECT_EQ(hibernate(40min), Strings{"vm-1"});
  EXPECT_EQ(runtime.calls.Copy(), (Strings{"save vm-1", "stop"}));
  // The node was marked up in the middle of the stop, and that must not outlast it.
  EXPECT_TRUE(down());
  EXPECT_THAT(hibernate(100min), IsEmpty()) << "a stopped VM has no clock";
}

TEST_F(Hibernation, NeitherAPinNorAnAutomationLetsItSleep) {
  hibernate(0min);
  {
    const Permit pinned = vms->idle().Pin("vm-1");
    EXPECT_THAT(hibernate(60min), IsEmpty());
  }
  EXPECT_THAT(hibernate(29min), IsEmpty()) << "its clock starts again when the pin goes";
  busy = true;
  EXPECT_THAT(hibernate(60min), IsEmpty());
  busy = false;
  // The busy look at 60 minutes moved the clock to that time, so 20 minutes have passed here and
  // 31 at the next look.
  EXPECT_THAT(hibernate(80min), IsEmpty());
  EXPECT_EQ(hibernate(91min), Strings{"vm-1"});
}

TEST_F(Hibernation, AFailedStopLeavesTheNodeUp) {
  runtime.stop_failure = Error("stop: busy");
  hibernate(0min);
  // The error does not leave Hibernate; the VM is just not among those it put to sleep.
  EXPECT_THAT(hibernate(31min), IsEmpty());
  EXPECT_FALSE(down());
  runtime.stop_failure.reset();
  // A failed stop keeps the old clock, so a look one minute later tries again without a new idle
  // period.
  EXPECT_EQ(hibernate(32min), Strings{"vm-1"});
}

}  // namespace
}  // namespace orvane::hub
