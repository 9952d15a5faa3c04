/*
 * Drives a TeamBridge over a real core and team service, with a fake team host and VM lists
 * supplied by the test. The fixture's cases call the bridge directly in the name of node vm-1 and
 * compare the error texts, which pins down which windows and which Space a VM's node may act for.
 * The last case runs the bridge's own loop against a node served over HTTP, and watches two
 * counters to learn when the loop looks at the VMs again and when it begins to poll.
 */
#include "hub/team/team_bridge.h"

#include "base/testing/testing.h"
#include "http/server.h"
#include "node/client.h"
#include "rpc/testing/support.h"
#include "team/testing/fake_host.h"

namespace orvane::hub {
namespace {

using rpc::Proto;

class TeamBridgeTest : public ::testing::Test, public TeamVms {
 protected:
  TeamBridgeTest() {
    host.AddWindow({.id = "w-vm", .workspace_id = "vm", .node_id = "vm-1"});
    api::Session window;
    window.set_id("w-vm");
    core.routes.RememberSession("vm-1", window);
    // A window that the routes do know, but on vm-2, so a request from vm-1 can name one that
    // exists elsewhere.
    window.set_id("w-other");
    core.routes.RememberSession("vm-2", window);
    // Bob belongs to the Space "shop", not to the VM's Space "vm", so even a proper window of vm-1
    // must not reach him.
    auto save = Proto<api::SaveEmployeeRequest>(R"({"employee": {"name": "Bob", "agent": "claude",
                                                    "workspaceId": "shop"}})");
    bob = service.SaveEmployee(Patiently(), save).employee().id();
  }

  // Only vm-1 counts as a VM: vm-2 has a window in the routes but is not listed, and vm-9 has
  // neither.
  std::vector<Vm> ListVms() override { return {{"vm-1", "vm", "Box", "/project"}}; }
  Permit KeepRunning(const Context&, const Vm&) override { return nullptr; }
  void WaitWhileUpgrading(const Context&, const Vm&) override {}
  void Upgrade(const Context&, const Vm&) override {}
  void UpgradeInBackground(const Vm&) override {}

  // The bridge answers a refused request with a text in the response's error field and does not
  // throw, so the tests compare error().
  api::TeamManageResponse manage(const std::string& text) {
    return bridge.ExecManage(Patiently(), "vm-1", Proto<api::TeamManageRequest>(text));
  }

  // Declaration order matters: the host and the service are built on the folder of `data`, and the
  // bridge on the core and the service, so each is destroyed before what it uses.
  TempDir data;
  team::FakeHost host{data.path()};
  team::Service service{data.path(), host};
  Node local;
  Core core{local, {}, "test"};
  TeamBridge bridge{core, service, this};
  std::string bob;
};

// A VM's node is the guest's: a request that names no window of it, or one elsewhere, must not run unconfined.
TEST_F(TeamBridgeTest, CarriesOutOnlyWhatAWindowOfThePolledNodeAsked) {
  // No window, a window of another node and one that nobody has must all get the same answer,
  // which therefore does not tell the node which of them exists.
  for (const char* window : {"", "w-other", "w-unknown"}) {
    const auto got =
        manage(fmt::format(R"({{"sessionId": "{}", "workspaceId": "vm", "kind": "TEAM_MANAGE_REQUEST_KIND_GET",
                                           "employeeId": "{}"}})",
                           window, bob));
    EXPECT_EQ(got.error(), "caller session is not a live Orvane window") << window;
    // A refusal must carry no data either: an error next to a filled employee would still hand Bob
    // over.
    EXPECT_FALSE(got.has_employee()) << window;

    // History goes through ExecHistory, which refuses in its own words, so the same three windows
    // are tried on it too.
    auto search = Proto<api::TeamHistoryRequest>(R"({"kind": "TEAM_HISTORY_REQUEST_KIND_SEARCH", "query": "x"})");
    search.set_session_id(window);
    search.set_employee_id(bob);
    EXPECT_EQ(bridge.ExecHistory(Patiently(), "vm-1", search).error(),
              "permission_denied: session does not belong to this employee")
        << window;
  }
  // The counterpart: w-vm passes the window check, and the request now fails on Bob's Space,
  // "shop", instead.
  const auto own = manage(R"({"sessionId": "w-vm", "workspaceId": "vm", "kind": "TEAM_MANAGE_REQUEST_KIND_GET",
                             "employeeId": ")" +
                          bob + "\"}");
  EXPECT_EQ(own.error(), "teammate does not belong to this Space");
}

TEST_F(TeamBridgeTest, ConfinesManagementToTheVmsSpace) {
  // Each row is refused for a different reason. The second names its Space as " vm " and still
  // gets as far as the missing employee, so the blanks around an id must not count as a foreign
  // Space.
  const struct {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"sessionId": "w-vm", "workspaceId": "shop", "kind": "TEAM_MANAGE_REQUEST_KIND_LIST"})",
       "workspace does not belong to this VM node"},
      {R"({"sessionId": "w-vm", "workspaceId": " vm ", "kind": "TEAM_MANAGE_REQUEST_KIND_CREATE"})",
       "employee payload is required"},
      {R"({"sessionId": "w-vm", "workspaceId": "vm"})", "unsupported team manage request kind"},
  };
  for (const auto& c : cases) EXPECT_EQ(manage(c.request).error(), c.error) << c.request;

  // The payload tries to pick its own id and to place the employee in "shop". Both must be
  // overruled: the id by a new one, the Space by the VM's "vm".
  const auto created = manage(R"({"sessionId": "w-vm", "workspaceId": " vm ", "kind": "TEAM_MANAGE_REQUEST_KIND_CREATE",
                                 "employee": {"id": "forged", "name": "Cy", "agent": "claude", "workspaceId": "shop",
                                              "jobDescription": "Helps."}})");
  ASSERT_EQ(created.error(), "");
  EXPECT_NE(created.employee().id(), "forged");
  EXPECT_EQ(created.employee().workspace_id(), "vm");
  // The service now holds Bob and Cy, and the list for "vm" must show Cy alone.
  const auto listed = manage(R"({"sessionId": "w-vm", "workspaceId": "vm", "kind": "TEAM_MANAGE_REQUEST_KIND_LIST"})");
  ASSERT_THAT(listed.employees(), SizeIs(1));
  EXPECT_EQ(listed.employees(0).name(), "Cy");
  // The request is empty, so it names no window either; that the error is about the node shows
  // that the node is checked first.
  EXPECT_EQ(bridge.ExecManage(Patiently(), "vm-9", {}).error(), "node is not a registered VM Space");
}

// A VM's node whose requests nobody offers: it counts the bridge's polls.
class QuietNode final : public rpc::SessionService {
 public:
  api::SyncTeamRequestsResponse SyncTeamRequests(const Context& ctx, const api::SyncTeamRequestsRequest&) override {
    ++polls;
    // Holds the poll for a moment, so that a loop which asks again after an empty answer does not
    // spin.
    ctx.Sleep(kAnswerAfter);
    return {};
  }
  static constexpr Duration kAnswerAfter = 100ms;
  std::atomic<int> polls = 0;
};

// VMs that are listed only once the test says so, as a new one is after its node has joined the table.
class VmsListedLater final : public TeamVms {
 public:
  // The count lets the test see that the bridge has looked. The list is copied under its lock
  // because the test adds to it while the loop runs on another thread.
  std::vector<Vm> ListVms() override {
    ++lists;
    return listed.Copy();
  }
  Permit KeepRunning(const Context&, const Vm&) override { return nullptr; }
  void WaitWhileUpgrading(const Context&, const Vm&) override {}
  void Upgrade(const Context&, const Vm&) override {}
  void UpgradeInBackground(const Vm&) override {}

  Guarded<std::vector<Vm>> listed;
  std::atomic<int> lists = 0;
};

// The hub had no VM. A new one's node joins, which wakes the bridge before the VM is listed; the bridge polls the node
// all the same once it is, with no window's change to wake it again.
TEST(TeamBridge, PollsAVmListedAfterItsNodeJoined) {
  QuietNode vm_node;
  http::Router router;
  rpc::MountSessionService(router, vm_node);
  http::Server server{Listener::Tcp("127.0.0.1:0"), std::move(router)};
  TempDir data;
  team::FakeHost host{data.path()};
  team::Service service{data.path(), host};
  Node local;
  Core core{local, {}, "test"};
  api::Session window;
  window.set_id("w-vm");
  window.set_workspace_id("vm");
  window.set_state(api::SESSION_STATE_RUNNING);
  core.routes.RememberSession("vm-1", window);
  VmsListedLater vms;
  TeamBridge bridge{core, service, &vms};
  TaskGroup tasks;
  tasks.Go("bridge", [&](const Context& ctx) { bridge.Run(ctx); });
  // Waits until the first look has found no VM, so that the looks counted from here on come after
  // it.
  ASSERT_TRUE(Eventually([&] { return vms.lists > 0; }));

  const int before = vms.lists;
  core.nodes.AddRemote("vm-1", node::Client::New(fmt::format("http://{}", server.address())));
  // One more look could have been under way already when `before` was read, so two are asked for.
  ASSERT_TRUE(Eventually([&] { return vms.lists >= before + 2; })) << "the join did not wake the bridge";
  vms.listed.Lock()->push_back({"vm-1", "vm", "Box", "/project"});
  EXPECT_TRUE(Eventually([&] { return vm_node.polls > 0; }));
  // Ends the loop while the bridge, the core and the node's server that it uses still exist.
  tasks.Stop();
}

}  // namespace
}  // namespace orvane::hub
