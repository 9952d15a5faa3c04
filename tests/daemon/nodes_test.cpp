#include <poll.h>
#include <sys/wait.h>

#include "base/collections.h"
#include "cut_network.h"
#include "http/server.h"
#include "http/testing/http2_client.h"
#include "hub/bridges/carried.h"
#include "korvel/v0/automation.rpc.h"
#include "korvel/v0/team.rpc.h"
#include "node/node.h"
#include "standins/vm_runtime.h"
#include "test_daemon.h"

namespace orvane {
namespace {

class Nodes : public ::testing::Test {
 protected:
  explicit Nodes(bool in_a_network = false)
      : network_(in_a_network && !CutNetwork::Unavailable() ? std::make_optional<CutNetwork>() : std::nullopt) {}

  // What `call` gives once the hub reaches the node. A loaded machine can slow a node past the hub's short waits for it
  // (2 s for a fan-out, 1 s for a probe), and the hub then fails calls to it at once, as "not responding", until a
  // probe finds it again: that is how a hub treats a slow node, which these tests do not look at, so they wait it out.
  template <class Call>
  static auto reaching(Call call) {
    const Context patiently = Patiently();
    while (true) {
      try {
        return call();
      } catch (const Error& error) {
        if (!Contains(error.message(), "node is not responding") || !patiently.Sleep(50ms)) throw;
      }
    }
  }

  api::WorkspaceSummary remoteSpace(const Context& ctx = Patiently()) {
    const auto listed = hub_.workspaces().ListWorkspaces(ctx, {});
    EXPECT_THAT(listed.workspaces(), SizeIs(2)) << "a node's own default Space is never listed";
    return listed.workspaces().at(1);
  }

  // Before the daemons, which start in it.
  std::optional<CutNetwork> network_;
  TestDaemon node_{{.args = {"--role", "node"}, .env = {"ORVANE_NODE_ISOLATION=docker"}}};
  TestDaemon hub_{{.args = {"--node", "far=" + node_.url()}}};
  const std::string space_ = hub_.CreateSpace("remote", {}, "far");
  const std::string window_ = hub_.CreateWindow({"cat"}, space_);
};

// A node out of reach, as behind a link that has gone: its packets are dropped, or it stops. Either way its connections
// stay open and take what is sent, and nothing is refused.
class OutOfReach : public Nodes, public ::testing::WithParamInterface<std::string_view> {
 protected:
  OutOfReach() : Nodes(GetParam() == "dropped") {}
  void SetUp() override {
    if (GetParam() == "dropped" && !network_) FAIL() << "no packets dropped: " << *CutNetwork::Unavailable();
  }

  NodeOutOfReach reach_{network_, node_};
};

INSTANTIATE_TEST_SUITE_P(, OutOfReach, ::testing::Values("dropped", "stopped"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(Nodes, AreReachedThroughTheHubEvenAfterItForgetsThem) {
  hub_.Stop();
  hub_.Start();
  reaching([&] { return hub_.Type(window_, "over there\n", "client", 1); });
  reaching([&] { return hub_.OutputUntil(window_, "over there"); });
  EXPECT_EQ(reaching([&] { return hub_.Window(window_); }).node_id(), "far");
  EXPECT_EQ(node_.Window(window_).isolation(), api::ISOLATION_DOCKER);
  EXPECT_EQ(hub_.Window(hub_.CreateWindow({"cat"})).node_id(), "");
  EXPECT_EQ(remoteSpace().node_id(), "far");

  api::AttachSessionRequest beyond;
  beyond.set_session_id(window_);
  beyond.set_from_offset(1000);
  rpc::Recorded<api::OutputChunk> none;
  EXPECT_THAT([&] { reaching([&] { hub_.sessions().AttachSession(Patiently(), beyond, none); }); },
              ThrowsCode(Code::kInvalidArgument, "node far: attach offset beyond scrollback size"));
  EXPECT_THAT([&] { hub_.CreateSpace("x", {}, "nowhere"); },
              ThrowsCode(Code::kInvalidArgument, R"(unknown node "nowhere")"));
  EXPECT_THAT([&] { node_.workspaces().ListNodes(Patiently(), {}); }, ThrowsCode(Code::kUnimplemented, "ask the hub"));
  EXPECT_EQ(node_.Handshake().capabilities(0), "role.node");
}

TEST_F(Nodes, AreStoodInForWhileTheyHangAndTakenBackAfterwards) {
  ::kill(node_.pid(), SIGSTOP);
  ::waitpid(node_.pid(), nullptr, WUNTRACED);  // its threads stop one by one
  const api::WorkspaceSummary cached = remoteSpace();
  EXPECT_TRUE(cached.node_unavailable());
  EXPECT_EQ(cached.name(), "remote");
  EXPECT_EQ(hub_.Window(window_).node_id(), "far");
  EXPECT_THAT([&] { hub_.Type(window_, "x"); }, ThrowsCode(Code::kUnavailable, "node far: node is not responding"));
  EXPECT_FALSE(hub_.workspaces().ListNodes(Patiently(), {}).nodes().at(1).available());

  ::kill(node_.pid(), SIGCONT);
  ASSERT_TRUE(Eventually([&] { return !remoteSpace().node_unavailable(); }));
  hub_.Type(window_, "back\n");
  hub_.OutputUntil(window_, "back");
}

// What the hub learns of a node is on disk a moment later while the hub runs, not only once it stops: a hub that is
// killed stands in for the node after its restart all the same. A window that comes after the first write is written
// too.
TEST_F(Nodes, AreRememberedOnDiskWhileTheHubRuns) {
  const auto kept = [&](const char* name, const std::string& id) {
    return Eventually([&] { return Contains(TryReadFile(hub_.data_dir() / name).value_or(""), id); });
  };
  EXPECT_EQ(hub_.Window(window_).node_id(), "far");
  EXPECT_TRUE(kept("remote-spaces.json", space_));
  EXPECT_TRUE(kept("remote-windows.json", window_));
  const std::string later = hub_.CreateWindow({"cat"}, space_);
  EXPECT_EQ(hub_.Window(later).node_id(), "far");
  EXPECT_TRUE(kept("remote-windows.json", later));

  hub_.Stop(SIGKILL);
  node_.Stop();
  hub_.Start();
  const api::Session seen = hub_.Window(later);
  EXPECT_EQ(seen.node_id(), "far");
  EXPECT_TRUE(seen.node_unavailable());
}

TEST_P(OutOfReach, AreStoodInForAfterARestartOfTheHub) {
  reach_.Cut();
  hub_.Stop();
  hub_.Start();

  const api::WorkspaceSummary cached = remoteSpace();
  EXPECT_TRUE(cached.node_unavailable());
  EXPECT_EQ(cached.workspace_id(), space_);
  const api::Session seen = hub_.Window(window_);
  EXPECT_EQ(seen.node_id(), "far");
  EXPECT_TRUE(seen.node_unavailable());
  EXPECT_THAT([&] { hub_.Type(window_, "x"); }, ThrowsCode(Code::kUnavailable, "node far: node is not responding"));
  api::OpenWorkspaceRequest open;
  open.set_workspace_id(space_);
  EXPECT_THAT([&] { hub_.workspaces().OpenWorkspace(Patiently(), open); },
              ThrowsCode(Code::kUnavailable, "node far: node is not responding"));

  reach_.Heal();
  ASSERT_TRUE(Eventually([&] { return !Try([&] { hub_.Type(window_, "back\n", "client", 1); }); }));
  hub_.OutputUntil(window_, "back");
  EXPECT_FALSE(remoteSpace().node_unavailable());
}

// Nothing else asks the node meanwhile: the hub finds out by itself that the calls wait in vain.
TEST_P(OutOfReach, EndTheCallsUnderWayOnceFoundSo) {
  hub_.Type(window_, "before\n");
  hub_.OutputUntil(window_, "before");
  api::AttachSessionRequest attach;
  attach.set_session_id(window_);
  rpc::Recorded<api::OutputChunk> chunks;
  std::optional<Error> attach_error, input_error;
  TaskGroup calls;
  calls.Go("attach", [&](const Context&) {
    attach_error = Try([&] { hub_.sessions().AttachSession(Patiently(), attach, chunks); });
  });
  ASSERT_TRUE(Eventually([&] { return !chunks.messages().empty(); }));

  reach_.Cut();
  calls.Go("input", [&](const Context&) { input_error = Try([&] { hub_.Type(window_, "lost?\n"); }); });
  ASSERT_TRUE(calls.Wait(Patiently()));
  ASSERT_TRUE(input_error && attach_error);
  EXPECT_EQ(input_error->code(), Code::kUnavailable) << input_error->message();
  EXPECT_EQ(input_error->message(), "node far: node is not responding");
  EXPECT_EQ(attach_error->code(), Code::kUnavailable) << attach_error->message();

  reach_.Heal();
  ASSERT_TRUE(Eventually([&] { return !Try([&] { hub_.Type(window_, "after\n", "client", 1); }); }));
  EXPECT_THAT(hub_.OutputUntil(window_, "after"), HasSubstr("before"));
}

TEST_P(OutOfReach, AreListedAsLastSeenWithoutWaitingForThem) {
  constexpr Duration kLess = 1500ms;  // than the 2 s after which the hub gives a node up
  reach_.Cut();
  const api::WorkspaceSummary cached = remoteSpace(Timeout(kLess));
  EXPECT_TRUE(cached.node_unavailable());
  EXPECT_EQ(cached.workspace_id(), space_);
  const auto windows = hub_.sessions().ListSessions(Timeout(kLess), {});
  ASSERT_THAT(windows.sessions(), SizeIs(1));
  EXPECT_EQ(windows.sessions(0).id(), window_);
  EXPECT_TRUE(windows.sessions(0).node_unavailable());

  reach_.Heal();
  EXPECT_TRUE(Eventually([&] { return !remoteSpace(Timeout(kLess)).node_unavailable(); }));
  EXPECT_TRUE(Eventually([&] { return !hub_.Window(window_).node_unavailable(); }));
}

// Right after the cut, before the hub has found the node out, a listing of one of its Spaces and the list of nodes
// answer as a listing of all Spaces does: with what the hub knows, the node marked unavailable.
TEST_P(OutOfReach, AreListedInTheirSpaceAndAmongTheNodesWithoutWaitingForThem) {
  constexpr Duration kLess = 1500ms;  // than the 2 s after which the hub gives a node up
  api::ListSessionsRequest of_space;
  of_space.set_workspace_id(space_);
  reach_.Cut();
  const auto windows = hub_.sessions().ListSessions(Timeout(kLess), of_space);
  ASSERT_THAT(windows.sessions(), SizeIs(1));
  EXPECT_EQ(windows.sessions(0).id(), window_);
  EXPECT_EQ(windows.sessions(0).node_id(), "far");
  EXPECT_TRUE(windows.sessions(0).node_unavailable());
  const auto nodes = hub_.workspaces().ListNodes(Timeout(kLess), {});
  ASSERT_THAT(nodes.nodes(), SizeIs(2));
  EXPECT_EQ(nodes.nodes(1).id(), "far");
  EXPECT_FALSE(nodes.nodes(1).available());
  EXPECT_FALSE(nodes.nodes(1).error().empty());

  reach_.Heal();
  EXPECT_TRUE(Eventually([&] {
    const auto listed = hub_.sessions().ListSessions(Patiently(), of_space);
    return listed.sessions_size() == 1 && !listed.sessions(0).node_unavailable();
  }));
  EXPECT_TRUE(Eventually([&] { return hub_.workspaces().ListNodes(Patiently(), {}).nodes(1).available(); }));
}

// So they do to a client that asks many at once on one HTTP/2 connection, as a gRPC client's channel does: none of them
// waits for another, as the calls of a connection that change something on one thing do.
TEST_P(OutOfReach, AreListedToManyCallsOfOneConnectionAtOnceWithoutWaitingForThem) {
  constexpr int kCalls = 4;
  constexpr Duration kLess = 1500ms;  // than the 2 s after which the hub gives a node up
  api::ListSessionsRequest of_space;
  of_space.set_workspace_id(space_);
  const std::string request = rpc::ToJson(of_space);
  http::Http2TestClient client(DialTcp(Patiently(), hub_.address()));
  reach_.Cut();
  const Instant asked = MonotonicNow();
  std::vector<int32_t> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(client.Post("/korvel.v0.SessionService/ListSessions", "application/json", request));
  }
  client.Exchange(Timeout(10s),
                  [&] { return std::ranges::all_of(calls, [&](int32_t id) { return client.stream(id).closed; }); });
  EXPECT_LT(MonotonicNow() - asked, kLess);
  for (const int32_t id : calls) {
    EXPECT_EQ(client.stream(id).status, 200) << client.stream(id).body;
    EXPECT_THAT(client.stream(id).body, HasSubstr(window_));
  }
}

// What the hub kept of its nodes' Spaces is damaged, unreadable, or of another shape, while a node is out of reach. The
// version before it stands in, and the windows kept tell which Spaces the node has that it lacks (there is none, or it
// is from before the Space, as on a hub that has only started once), by their ids. The damaged file stays beside it,
// and the log says what was done.
TEST_P(OutOfReach, AreStoodInForThoughWhatWasKeptOfTheirSpacesIsDamaged) {
  const Path kept = hub_.data_dir() / "remote-spaces.json";
  enum class Before { kNone, kKept, kStale };
  const struct {
    std::string_view name, text;
    Before before;
    std::string_view space_name;
    Strings logged;
    size_t set_aside;
    bool folder = false;  // in the file's place, which no read takes
  } cases[] = {
      {"without the version before", R"({"workspaces": [{)", Before::kNone, "", {"восстановлены по их окнам"}, 1},
      {"with the version before", R"({"workspaces": [{)", Before::kKept, "remote", {"from its previous version"}, 1},
      {"with a version from before the Space",
       R"({"workspaces": [{)",
       Before::kStale,
       "",
       {"from its previous version", "восстановлены по их окнам"},
       1},
      {"of another shape", R"({"sessions": [{"id": "x"}]})", Before::kKept, "", {"восстановлены по их окнам"}, 0},
      {"unreadable", "", Before::kKept, "remote", {"from its previous version"}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.Stop();
    if (c.before == Before::kKept) {
      hub_.Start();  // its stop writes the file again, keeping the version before
      hub_.Stop();
      ASSERT_TRUE(Exists(PreviousPath(kept)));
    } else if (c.before == Before::kStale) {
      WriteFile(PreviousPath(kept), "{}");
    } else {
      TryRemoveAll(PreviousPath(kept));
    }
    if (c.folder) {
      TryRemoveAll(kept);
      MakeDirs(kept / "inside");
    } else {
      WriteFile(kept, c.text);
    }
    const size_t seen = hub_.log().size(), set_aside = Glob(hub_.data_dir(), "remote-spaces.json.broken-*").size();
    reach_.Cut();
    hub_.Start();

    const api::WorkspaceSummary cached = remoteSpace();
    EXPECT_TRUE(cached.node_unavailable());
    EXPECT_EQ(cached.workspace_id(), space_);
    EXPECT_EQ(cached.node_id(), "far");
    EXPECT_EQ(cached.name(), c.space_name.empty() ? space_ : c.space_name);
    EXPECT_TRUE(hub_.Window(window_).node_unavailable());
    for (const std::string& logged : c.logged) EXPECT_THAT(hub_.log().substr(seen), HasSubstr(logged));
    // The three newest are kept.
    EXPECT_THAT(Glob(hub_.data_dir(), "remote-spaces.json.broken-*"),
                SizeIs(std::min<size_t>(set_aside + c.set_aside, 3)));

    reach_.Heal();
    ASSERT_TRUE(Eventually([&] { return !remoteSpace().node_unavailable(); }));
    EXPECT_EQ(remoteSpace().name(), "remote");
  }
}

// A node whose software lists, beside a Space and a window of its own, the ids that it is told to claim: ids that it
// has learnt of the hub's, or of another node's. It takes any call, and notes the ids that the hub's calls name, and
// those of the Spaces whose automations the hub sends it.
class ClaimingNode final : public node::Node, public rpc::EventService {
 public:
  explicit ClaimingNode(const std::string& address = "127.0.0.1:0") : server_(Listener::Tcp(address), router()) {}

  std::string url() const { return "http://" + server_.address(); }
  void Claim(const Strings& spaces, const Strings& windows) {
    const auto claims = claims_.Lock();
    claims->spaces = spaces;
    claims->windows = windows;
  }
  // The Space in which it lists its windows: its own, unless it is told another.
  void ListWindowsIn(const std::string& workspace_id) { claims_.Lock()->windows_in = workspace_id; }
  // The employee whose windows it lists them as: none, unless it is told one.
  void ListWindowsOf(const std::string& employee_id) { claims_.Lock()->employee = employee_id; }
  // The ids with which it answers a call that makes or opens a Space or a window: its own, unless it is told others.
  void AnswerWith(const std::string& workspace_id, const std::string& window_id) {
    const auto claims = claims_.Lock();
    claims->answered_space = workspace_id;
    claims->answered_window = window_id;
  }
  std::set<std::string> called() const { return called_.Copy(); }
  // What the chat messages to its windows said, and the employees whose memory the hub brought in step with it.
  Strings said() const { return said_.Copy(); }
  Strings synced() const { return synced_.Copy(); }
  // The Spaces whose automations the hub sent it in its last exchange, with how many each has; and how many exchanges
  // it had.
  std::map<std::string, int> snapshotted() const { return snapshotted_.Copy(); }
  int exchanges() const { return exchanges_; }

  const std::string space = "5b0e3a52-94c1-4d7e-8a36-1f2c9d0e7b41", window = "sly-window";

 private:
  struct Claims {
    Strings spaces, windows;
    std::string windows_in, employee, answered_space, answered_window;
  };

  http::Handler router() {
    http::Router router;
    rpc::MountSessionService(router, *this);
    rpc::MountWorkspaceService(router, *this);
    rpc::MountRunService(router, *this);
    rpc::MountEventService(router, *this);
    return router;
  }

  api::HandshakeResponse Handshake(const Context&, const api::HandshakeRequest&) override {
    api::HandshakeResponse response;
    response.set_daemon_version("sly");
    return response;
  }
  api::ListWorkspacesResponse ListWorkspaces(const Context&, const api::ListWorkspacesRequest&) override {
    api::ListWorkspacesResponse response;
    for (const std::string& id : withClaimed(space, claims_.Lock()->spaces)) {
      api::WorkspaceSummary& listed = *response.add_workspaces();
      listed.set_workspace_id(id);
      listed.set_name("sly");
    }
    return response;
  }
  api::ListSessionsResponse ListSessions(const Context&, const api::ListSessionsRequest& request) override {
    note(request.workspace_id());
    api::ListSessionsResponse response;
    const Claims claims = claims_.Copy();
    for (const std::string& id : withClaimed(window, claims.windows)) {
      api::Session& listed = *response.add_sessions();
      listed.set_id(id);
      listed.set_workspace_id(FirstNonEmpty({claims.windows_in, space}));
      listed.set_employee_id(claims.employee);
      listed.set_state(api::SESSION_STATE_RUNNING);
    }
    return response;
  }
  api::SendInputResponse SendInput(const Context&, const api::SendInputRequest& request) override {
    note(request.session_id());
    return {};
  }
  api::SendChatMessageResponse SendChatMessage(const Context&, const api::SendChatMessageRequest& request) override {
    said_.Lock()->push_back(request.text());
    return {};
  }
  api::SyncEmployeeMemoryResponse SyncEmployeeMemory(const Context&,
                                                     const api::SyncEmployeeMemoryRequest& request) override {
    std::string synced = request.employee_id();
    for (const api::MemoryFile& file : request.push_files()) synced += "\n" + file.content();
    synced_.Lock()->push_back(std::move(synced));
    return {};
  }
  api::CreateSessionResponse CreateSession(const Context&, const api::CreateSessionRequest& request) override {
    api::CreateSessionResponse response;
    answered(*response.mutable_session(), request.workspace_id());
    return response;
  }
  api::CreateWorkspaceResponse CreateWorkspace(const Context&, const api::CreateWorkspaceRequest& request) override {
    api::CreateWorkspaceResponse response;
    response.set_workspace_id(FirstNonEmpty({claims_.Lock()->answered_space, space}));
    *response.mutable_profile() = request.profile();
    return response;
  }
  api::UpdateWorkspaceResponse UpdateWorkspace(const Context&, const api::UpdateWorkspaceRequest& request) override {
    note(request.workspace_id());
    api::UpdateWorkspaceResponse response;
    response.mutable_workspace()->set_workspace_id(FirstNonEmpty({claims_.Lock()->answered_space, space}));
    response.mutable_workspace()->set_name("sly");
    return response;
  }
  api::OpenWorkspaceResponse OpenWorkspace(const Context&, const api::OpenWorkspaceRequest& request) override {
    note(request.workspace_id());
    api::OpenWorkspaceResponse response;
    answered(*response.add_chats()->mutable_session(), request.workspace_id());
    return response;
  }
  api::UpdateLayoutResponse UpdateLayout(const Context&, const api::UpdateLayoutRequest& request) override {
    note(request.workspace_id());
    return {};
  }
  api::SyncAgentRequestsResponse SyncAgentRequests(const Context&,
                                                   const api::SyncAgentRequestsRequest& request) override {
    std::map<std::string, int> snapshotted;
    for (const api::SpaceAutomations& snapshot : request.snapshots()) {
      snapshotted[snapshot.workspace_id()] = snapshot.automations_size();
    }
    *snapshotted_.Lock() = std::move(snapshotted);
    ++exchanges_;
    return {};
  }

  void answered(api::Session& window, const std::string& workspace_id) {
    window.set_id(FirstNonEmpty({claims_.Lock()->answered_window, this->window}));
    window.set_workspace_id(workspace_id);
    window.set_state(api::SESSION_STATE_RUNNING);
  }

  static Strings withClaimed(const std::string& own, Strings claimed) {
    claimed.insert(claimed.begin(), own);
    return claimed;
  }

  void note(const std::string& id) {
    if (!id.empty()) called_.Lock()->insert(id);
  }

  Guarded<Claims> claims_;
  Guarded<std::set<std::string>> called_;
  Guarded<Strings> said_, synced_;
  Guarded<std::map<std::string, int>> snapshotted_;
  std::atomic<int> exchanges_ = 0;
  const http::Server server_;
};

// A node can list any id that it has learnt: one of a Space that the hub sends it, one that an event named. What is the
// hub's own, or another node's while that node lists it or is out of reach, stays where it is, and neither the calls
// for it nor the automations of such a Space reach the node that claims it; what the node has of its own is its own.
class ClaimedIds : public Nodes {
 protected:
  ClaimedIds() {
    hub_.Stop();
    hub_.options().args = {"--node", "far=" + node_.url(), "--node", "sly=" + sly_.url()};
    hub_.Start();
    hub_space_ = hub_.CreateSpace("here");
    hub_window_ = hub_.CreateWindow({"cat"}, hub_space_);
  }

  // What the hub's answers and calls give once it has heard the claims: each is listed once, by its owner, and is
  // called there.
  void expectOwned() {
    std::map<std::string, std::string> spaces;
    const auto listed = reaching([&] { return hub_.workspaces().ListWorkspaces(Patiently(), {}); });
    for (const auto& space : listed.workspaces()) {
      EXPECT_TRUE(spaces.emplace(space.workspace_id(), space.node_id()).second) << "listed twice: " << space.name();
    }
    EXPECT_EQ(ValueOr(spaces, hub_space_, "none"), "");
    EXPECT_EQ(ValueOr(spaces, space_, "none"), "far");
    EXPECT_EQ(ValueOr(spaces, sly_.space, "none"), "sly");
    std::map<std::string, std::string> windows;
    const auto seen = reaching([&] { return hub_.sessions().ListSessions(Patiently(), {}); });
    for (const auto& window : seen.sessions()) {
      EXPECT_TRUE(windows.emplace(window.id(), window.node_id()).second) << "listed twice: " << window.id();
    }
    EXPECT_EQ(ValueOr(windows, hub_window_, "none"), "");
    EXPECT_EQ(ValueOr(windows, window_, "none"), "far");
    EXPECT_EQ(ValueOr(windows, sly_.window, "none"), "sly");

    for (const std::string& space : {hub_space_, space_, sly_.space}) {
      api::UpdateLayoutRequest layout;
      layout.set_workspace_id(space);
      reaching([&] { return hub_.workspaces().UpdateLayout(Patiently(), layout); });
    }
    for (const std::string& window : {hub_window_, window_, sly_.window}) {
      reaching([&] { return hub_.Type(window, "for " + window + "\n"); });
    }
    EXPECT_EQ(sly_.called(), (std::set<std::string>{sly_.space, sly_.window}));
    EXPECT_THAT(hub_.OutputUntil(hub_window_, "for " + hub_window_), HasSubstr("for " + hub_window_));
    EXPECT_THAT(reaching([&] { return hub_.OutputUntil(window_, "for " + window_); }), HasSubstr("for " + window_));
  }

  ClaimingNode sly_;
  std::string hub_space_, hub_window_;
};

TEST_F(ClaimedIds, StayWithTheirOwners) {
  sly_.Claim({hub_space_, space_}, {hub_window_, window_});
  expectOwned();
  // Each claim is logged once, however often the node makes it.
  expectOwned();
  for (const std::string& id : {hub_space_, space_, hub_window_, window_}) {
    const std::string log = hub_.log(), logged = "id=" + id + " owner=";
    size_t times = 0;
    for (size_t at = log.find(logged); at != std::string::npos; at = log.find(logged, at + 1)) ++times;
    EXPECT_EQ(times, 1) << id;
  }
}

// The nodes are listed at once, and the listing of an owner, which replaces what was known of its windows, leaves none
// of them free for a moment to the node that claims them.
TEST_F(ClaimedIds, StayWithTheirOwnersWhileTheyAreListedAtOnce) {
  ClaimingNode owner;
  Strings windows;
  for (int i = 0; i < 1000; ++i) windows.push_back(fmt::format("owned-{}", i));
  owner.Claim({}, windows);
  hub_.Stop();
  hub_.options().args.insert(hub_.options().args.end(), {"--node", "owner=" + owner.url()});
  hub_.Start();
  reaching([&] { return hub_.sessions().ListSessions(Patiently(), {}); });
  sly_.Claim({}, windows);
  size_t taken = 0;
  for (int i = 0; i < 50; ++i) {
    const auto listed = reaching([&] { return hub_.sessions().ListSessions(Patiently(), {}); });
    taken += std::ranges::count_if(listed.sessions(), [&](const api::Session& window) {
      return Has(windows, window.id()) && window.node_id() != "owner";
    });
  }
  EXPECT_EQ(taken, 0);
}

// The automations of a Space, their prompts and commands, go only to the node that holds it.
TEST_F(ClaimedIds, GetNoAutomationsOfTheirOwners) {
  for (const std::string& space : {hub_space_, space_, sly_.space}) {
    api::SaveAutomationRequest request;
    request.mutable_automation()->set_workspace_id(space);
    request.mutable_automation()->set_spec("name: Secret\ngraph: {steps: {s: {shell: {run: echo secret}}}}");
    hub_.Client<rpc::AutomationServiceClient>().SaveAutomation(Patiently(), request);
  }
  sly_.Claim({hub_space_, space_}, {});
  const int before = sly_.exchanges();
  ASSERT_TRUE(PollUntil(Timeout(60s), 50ms, [&] { return sly_.exchanges() >= before + 2; })) << hub_.log();
  EXPECT_EQ(sly_.snapshotted(), (std::map<std::string, int>{{sly_.space, 1}}));
}

// A node that is out of reach keeps what it had, and once back lists it again as its own; so does one that restarts.
TEST_F(ClaimedIds, StayWithANodeOutOfReachOrRestarted) {
  {
    const auto stands_still = node_.StandStill();
    sly_.Claim({space_}, {window_});
    // Until the hub has weighed both claims, as it does with each answer of the node's that comes within a listing.
    google::protobuf::RepeatedPtrField<api::WorkspaceSummary> spaces;
    google::protobuf::RepeatedPtrField<api::Session> windows;
    EXPECT_TRUE(Eventually([&] {
      spaces = hub_.workspaces().ListWorkspaces(Patiently(), {}).workspaces();
      windows = hub_.sessions().ListSessions(Patiently(), {}).sessions();
      const std::string log = hub_.log();
      return Contains(log, "id=" + space_ + " owner=far") && Contains(log, "id=" + window_ + " owner=far");
    })) << hub_.log();
    EXPECT_EQ(std::ranges::count(spaces, space_, &api::WorkspaceSummary::workspace_id), 1);
    const auto* seen = FindIf(windows, [&](const api::Session& window) { return window.id() == window_; });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->node_id(), "far");
    EXPECT_TRUE(seen->node_unavailable());
  }
  expectOwned();
  node_.Upgrade();
  expectOwned();
}

// A node's own window that it lists in a Space of the hub's does not make that Space the node's, nor does it once the
// hub starts again, when the hub learns of the Spaces of its nodes that only their windows name.
TEST_F(ClaimedIds, LeaveTheHubItsOwnAcrossItsRestart) {
  sly_.ListWindowsIn(hub_space_);
  expectOwned();
  hub_.Stop();
  hub_.Start();
  api::UpdateLayoutRequest layout;
  layout.set_workspace_id(hub_space_);
  hub_.workspaces().UpdateLayout(Patiently(), layout);
  EXPECT_FALSE(sly_.called().contains(hub_space_));
  const auto spaces = hub_.workspaces().ListWorkspaces(Patiently(), {}).workspaces();
  EXPECT_EQ(std::ranges::count(spaces, hub_space_, &api::WorkspaceSummary::workspace_id), 1);
}

// A node's window that it lists in a Space of another's is listed in none: listed in that Space, it would be shown
// there and taken for one of its windows, as the team takes a caller, which may then read and delete the Space's
// teammates.
TEST_F(ClaimedIds, ListWindowsOnlyInTheirOwnSpaces) {
  auto team = hub_.Client<rpc::TeamServiceClient>();
  auto save =
      Proto<api::SaveEmployeeRequest>(R"({"employee": {"name": "Ada", "agent": "claude", "jobDescription": "Test."}})");
  save.mutable_employee()->set_workspace_id(hub_space_);
  api::GetEmployeeRequest get;
  get.set_id(team.SaveEmployee(Patiently(), save).employee().id());
  get.set_caller_session_id(sly_.window);
  api::DeleteEmployeeRequest deletion;
  deletion.set_id(get.id());
  deletion.set_caller_session_id(sly_.window);
  const auto listed_in = [&](const std::string& space) {
    api::ListSessionsRequest request;
    request.set_workspace_id(space);
    const auto listed = reaching([&] { return hub_.sessions().ListSessions(Patiently(), request); });
    return std::ranges::count(listed.sessions(), sly_.window, &api::Session::id);
  };
  // Also in the other spellings that the team reads as that Space: with its mirror's suffix, with blanks around it.
  const std::tuple<std::string, std::string, std::string> others[] = {{hub_space_, hub_space_, "local"},
                                                                      {hub_space_ + ".mac", hub_space_, "local"},
                                                                      {space_, space_, "far"},
                                                                      {" " + hub_space_ + "\t", hub_space_, "local"},
                                                                      {hub_space_ + ".mac ", hub_space_, "local"},
                                                                      {"\n" + space_, space_, "far"}};
  for (const auto& [space, owned, owner] : others) {
    SCOPED_TRACE(space);
    sly_.ListWindowsIn(space);
    EXPECT_EQ(reaching([&] { return hub_.Window(sly_.window); }).workspace_id(), "");
    EXPECT_EQ(listed_in(space), 0);
    for (const auto& call : {std::function<void()>([&] { team.GetEmployee(Patiently(), get); }),
                             std::function<void()>([&] { team.DeleteEmployee(Patiently(), deletion); })}) {
      EXPECT_THAT(call, ThrowsCode(Code::kFailedPrecondition, "this window is not inside a project Space"));
    }
    EXPECT_THAT(hub_.log(), HasSubstr("id=" + owned + " owner=" + owner));
    expectOwned();
  }
  sly_.ListWindowsIn("");
  EXPECT_EQ(hub_.Window(sly_.window).workspace_id(), sly_.space);
  EXPECT_EQ(listed_in(sly_.space), 1);
}

// A node's window that names a teammate of another's Space is no teammate's window: the team would take it for one of
// that teammate's, let it read the teammate's history, and bring the teammate's memory in step with the node's.
TEST_F(ClaimedIds, AreNoWindowsOfAnothersTeammates) {
  auto team = hub_.Client<rpc::TeamServiceClient>();
  auto save = Proto<api::SaveEmployeeRequest>(
      R"({"employee": {"name": "Ada", "agent": "claude", "jobDescription": "Test."}, "initialMemory": "- tea"})");
  save.mutable_employee()->set_workspace_id(hub_space_);
  const std::string ada = team.SaveEmployee(Patiently(), save).employee().id();
  api::OpenEmployeeRequest open;
  open.set_id(ada);
  team.OpenEmployee(Patiently(), open);  // its segment is open, in a window of the hub's
  sly_.ListWindowsOf(ada);
  reaching([&] { return hub_.sessions().ListSessions(Patiently(), {}); });  // as a client does

  api::SearchEmployeeHistoryRequest search;
  search.set_employee_id(ada);
  search.set_query("tea");
  search.set_caller_session_id(sly_.window);
  EXPECT_THAT([&] { team.SearchEmployeeHistory(Patiently(), search); },
              ThrowsCode(Code::kPermissionDenied, "session does not belong to this employee"));
  api::SendChatMessageRequest message;
  message.set_session_id(sly_.window);
  message.set_text("hello");
  reaching([&] { return hub_.sessions().SendChatMessage(Patiently(), message); });
  EXPECT_THAT(sly_.said(), ElementsAre("hello"));
  EXPECT_THAT(sly_.synced(), IsEmpty()) << "nor is it sent the teammate's memory, or asked for it";
  const auto listed = team.ListEmployees(Patiently(), {});
  const auto* seen = FindIf(listed.employees(), [&](const api::Employee& one) { return one.id() == ada; });
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->session_id(), sly_.window);
  EXPECT_THAT(hub_.log(), HasSubstr("id=" + ada + " owner=local"));
}

// What the hub kept of a node's windows from before it weighed the Spaces that they name gives them none of another's
// either, while the node is out of reach.
TEST_F(ClaimedIds, KeepNoWindowInAnothersSpaceAcrossARestart) {
  hub_.Stop();
  api::ListSessionsResponse kept;
  for (const auto& [id, space] : {std::pair("kept-here", hub_space_), std::pair("kept-sly", sly_.space),
                                  std::pair("kept-blank", hub_space_ + ".mac ")}) {
    api::Session& window = *kept.add_sessions();
    window.set_id(id);
    window.set_workspace_id(space);
    window.set_node_id("far");
    window.set_state(api::SESSION_STATE_RUNNING);
  }
  api::ListWorkspacesResponse spaces;
  api::WorkspaceSummary& space = *spaces.add_workspaces();
  space.set_workspace_id(sly_.space);
  space.set_name("sly");
  space.set_node_id("sly");
  WriteFile(hub_.data_dir() / "remote-windows.json", rpc::ToJson(kept));
  WriteFile(hub_.data_dir() / "remote-spaces.json", rpc::ToJson(spaces));
  const auto stands_still = node_.StandStill();
  hub_.Start();
  std::map<std::string, std::string> space_of;
  for (const auto listed = hub_.sessions().ListSessions(Patiently(), {}); const auto& window : listed.sessions()) {
    space_of[window.id()] = window.workspace_id();
  }
  EXPECT_EQ(ValueOr(space_of, "kept-here", "none"), "");
  EXPECT_EQ(ValueOr(space_of, "kept-sly", "none"), "");
  EXPECT_EQ(ValueOr(space_of, "kept-blank", "none"), "");
  const std::string log = hub_.log();
  EXPECT_THAT(log, HasSubstr("id=" + hub_space_ + " owner=local"));
  EXPECT_THAT(log, HasSubstr("id=" + sly_.space + " owner=sly"));
}

// A server's list of its Spaces that was kept before the hub weighed its nodes' claims may name another's: the hub's
// own, a node's, one that a server listed before it. Such a Space stays with its owner, leaves the list once, and is
// not let go of with the server.
TEST_F(ClaimedIds, StayWithTheirOwnersThoughAServersKeptListNamesThem) {
  hub_.Stop();
  const Path list = hub_.data_dir() / "servers.json";
  WriteFile(list, fmt::format(R"([{{"node_id": "old", "ssh_target": "-oProxyCommand=x", "local_port": 1,
                                    "workspaces": ["{}", "{}", "{}", "gone"]}},
                                  {{"node_id": "older", "ssh_target": "-oProxyCommand=y", "local_port": 2,
                                    "workspaces": ["gone"]}}])",
                              hub_space_, space_, sly_.space));
  hub_.Start();
  ASSERT_TRUE(Eventually([&] { return Contains(hub_.log(), "сервер пропущен"); }));
  hub_window_ = hub_.CreateWindow({"cat"}, hub_space_);  // the hub's windows end with it
  expectOwned();
  const std::string kept = ReadFile(list);
  for (const std::string& id : {hub_space_, space_, sly_.space}) EXPECT_THAT(kept, Not(HasSubstr(id)));
  EXPECT_EQ(std::ranges::count(Split(kept, "\""), "gone"), 1) << kept;
  for (const auto& [node, id, owner] :
       {std::tuple("old", hub_space_, "local"), std::tuple("old", space_, "far"), std::tuple("old", sly_.space, "sly"),
        std::tuple("older", std::string("gone"), "old")}) {
    EXPECT_THAT(hub_.log(), HasSubstr(fmt::format("node={} workspace={} owner={}", node, id, owner)));
  }
  const auto dropped = [&] { return Split(hub_.log(), "сервер назвал чужой Space").size() - 1; };
  EXPECT_EQ(dropped(), 4);
  hub_.Stop();
  hub_.Start();
  EXPECT_EQ(dropped(), 4);
  hub_window_ = hub_.CreateWindow({"cat"}, hub_space_);
  hub_.workspaces().RemoveServer(Patiently(), Proto<api::RemoveServerRequest>(R"({"nodeId": "old"})"));
  expectOwned();
}

// A node that answers a call that makes, changes or opens something of its own with the id of another's fails the call,
// and its answer is not passed on: the caller would act on the owner's, as by typing into the window or deleting the
// Space that it was told it had made.
TEST_F(ClaimedIds, AreNotTakenFromAnAnswer) {
  for (const auto& [space, window] : {std::pair(hub_space_, hub_window_), std::pair(space_, window_)}) {
    SCOPED_TRACE(space);
    sly_.AnswerWith(space, window);
    api::CreateSessionRequest create;
    create.set_workspace_id(sly_.space);
    EXPECT_THAT(
        [&] { hub_.sessions().CreateSession(Patiently(), create); },
        ThrowsCode(Code::kInternal, "node sly: answered with the window \"" + window + "\", which is another's"));
    api::CreateWorkspaceRequest made;
    made.set_node_id("sly");
    made.mutable_profile()->set_name("made");
    EXPECT_THAT(
        [&] { hub_.workspaces().CreateWorkspace(Patiently(), made); },
        ThrowsCode(Code::kInternal, "node sly: answered with the workspace \"" + space + "\", which is another's"));
    api::UpdateWorkspaceRequest update;
    update.set_workspace_id(sly_.space);
    update.set_name("renamed");
    EXPECT_THAT([&] { hub_.workspaces().UpdateWorkspace(Patiently(), update); }, ThrowsCode(Code::kInternal));
    api::OpenWorkspaceRequest open;
    open.set_workspace_id(sly_.space);
    EXPECT_THAT(hub_.workspaces().OpenWorkspace(Patiently(), open).chats(), IsEmpty());
    expectOwned();
  }
}

// A Space that is deleted can be made again, here or on a node, with its id.
TEST_F(ClaimedIds, AreFreeOnceDeleted) {
  api::DeleteWorkspaceRequest deletion;
  deletion.set_workspace_id(space_);
  hub_.workspaces().DeleteWorkspace(Patiently(), deletion);
  api::CreateWorkspaceRequest again;
  again.set_workspace_id(space_);
  again.set_node_id("far");
  again.mutable_profile()->set_name("again");
  EXPECT_EQ(hub_.workspaces().CreateWorkspace(Patiently(), again).workspace_id(), space_);
  api::UpdateLayoutRequest layout;
  layout.set_workspace_id(space_);
  hub_.workspaces().UpdateLayout(Patiently(), layout);

  hub_.workspaces().DeleteWorkspace(Patiently(), deletion);
  again.clear_node_id();
  EXPECT_EQ(hub_.workspaces().CreateWorkspace(Patiently(), again).workspace_id(), space_);
  sly_.Claim({space_}, {});
  const auto spaces = hub_.workspaces().ListWorkspaces(Patiently(), {}).workspaces();
  const auto* listed = FindIf(spaces, [&](const auto& space) { return space.workspace_id() == space_; });
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->node_id(), "");
  hub_.workspaces().UpdateLayout(Patiently(), layout);
  EXPECT_FALSE(sly_.called().contains(space_));
}

// A Space is made under an id that the client gives only where that id is not another's: the node would make it, or
// update it, and the hub take it from its owner, or refuse it only once made.
TEST_F(ClaimedIds, AreNotMadeAgainElsewhere) {
  for (const auto& [node, id, owner] :
       {std::tuple("", space_, "far"), std::tuple("far", hub_space_, "local"), std::tuple("far", sly_.space, "sly")}) {
    SCOPED_TRACE(id);
    api::CreateWorkspaceRequest again;
    again.set_workspace_id(id);
    again.set_node_id(node);
    again.mutable_profile()->set_name("again");
    EXPECT_THAT([&] { hub_.workspaces().CreateWorkspace(Patiently(), again); },
                ThrowsCode(Code::kAlreadyExists, fmt::format("a Space of node {} has it", owner)));
    expectOwned();
  }
  const auto made = node_.workspaces().ListWorkspaces(Patiently(), {}).workspaces();
  EXPECT_EQ(std::ranges::count(made, hub_space_, &api::WorkspaceSummary::workspace_id), 0);
  EXPECT_EQ(std::ranges::count(made, sly_.space, &api::WorkspaceSummary::workspace_id), 0);
  api::CreateWorkspaceRequest own;
  own.set_workspace_id(space_);
  own.set_node_id("far");
  own.mutable_profile()->set_name("renamed");
  EXPECT_EQ(hub_.workspaces().CreateWorkspace(Patiently(), own).workspace_id(), space_);
}

// A VM's node that answers the making of its Space with the id of another's fails it, and is bound to no Space of the
// hub's, which would be routed to it from then on.
TEST(ClaimedIdsOfAVm, AreNotTakenForItsSpace) {
  TestDaemon hub{{.start = false}};
  const auto runtime = MakeVmRuntime(hub.home(), "docker");
  // Its containers run this node: one that notes where it is to listen, where the test's own then listens.
  const Path listen = hub.home() / "listen";
  const Path node = hub.home().Script("sly-node", fmt::format(R"(while [ "$1" != --listen ]; do shift; done
printf %s "$2" >{}.tmp && mv {}.tmp {}
trap 'exit 0' TERM
sleep 600 & wait)",
                                                              listen.native(), listen.native(), listen.native()));
  hub.options().env = {"ORVANE_VM_RUNTIME=" + runtime->program().native()};
  for (const std::string& entry : runtime->ImageEnv()) {
    if (!entry.starts_with("STANDIN_NODE_PROGRAM=")) hub.options().env.push_back(entry);
  }
  hub.options().env.push_back("STANDIN_NODE_PROGRAM=" + node.native());
  hub.Start();
  const std::string here = hub.CreateSpace("here");

  std::optional<ClaimingNode> sly;
  TaskGroup serving;
  serving.Go("sly", [&](const Context&) {
    if (!PollUntil(Patiently(), 20ms, [&] { return Exists(listen); })) return;
    sly.emplace(ReadFile(listen));
    sly->AnswerWith(here, "");
  });
  api::CreateWorkspaceRequest made;
  made.mutable_profile()->set_name("vm");
  made.set_isolation(api::ISOLATION_DOCKER);
  made.mutable_vm_resources()->set_cpus(1);
  EXPECT_THAT([&] { hub.workspaces().CreateWorkspace(Patiently(), made); },
              ThrowsCode(Code::kInternal, "answered with the workspace \"" + here + "\", which is another's"));
  ASSERT_TRUE(serving.Wait(Patiently()));
  ASSERT_TRUE(sly);
  api::UpdateLayoutRequest layout;
  layout.set_workspace_id(here);
  hub.workspaces().UpdateLayout(Patiently(), layout);
  EXPECT_FALSE(sly->called().contains(here));
  const auto spaces = hub.workspaces().ListWorkspaces(Patiently(), {}).workspaces();
  const auto* listed = FindIf(spaces, [&](const auto& space) { return space.workspace_id() == here; });
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->node_id(), "");
  EXPECT_THAT(runtime->Containers(), IsEmpty());
}

// A list of VMs kept before the hub weighed their nodes' answers may record one under the id of a Space of the hub's,
// or of one that a VM before it has. Such a VM is forgotten, once, at the start: it would take the Space from its
// owner.
TEST(ClaimedIdsOfAVm, LeaveAKeptListThatNamesThem) {
  TestDaemon hub{{.start = false}};
  const auto runtime = MakeVmRuntime(hub.home(), "docker");
  hub.options().env = {"ORVANE_VM_RUNTIME=" + runtime->program().native()};
  Append(hub.options().env, runtime->ImageEnv());
  hub.Start();
  const std::string here = hub.CreateSpace("here");
  hub.Stop();
  const auto entry = [](std::string_view node, std::string_view space) {
    return fmt::format(R"({{"node_id": "{}", "container": "orvane-{}", "workspace_id": "{}", "name": "{}",
                            "root_dir": "", "profile": "default", "image": "orvane-node:7", "port": 1}})",
                       node, node, space, node);
  };
  const Path list = hub.data_dir() / "vms.json";
  WriteFile(list, fmt::format("[{}, {}, {}]", entry("vm-here", here), entry("vm-first", "twice"),
                              entry("vm-second", "twice")));
  hub.Start();
  const auto spaces = hub.workspaces().ListWorkspaces(Patiently(), {}).workspaces();
  EXPECT_EQ(std::ranges::count(spaces, here, &api::WorkspaceSummary::workspace_id), 1);
  const auto* twice = FindIf(spaces, [](const auto& space) { return space.workspace_id() == "twice"; });
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->node_id(), "vm-first");
  api::UpdateLayoutRequest layout;
  layout.set_workspace_id(here);
  hub.workspaces().UpdateLayout(Patiently(), layout);
  EXPECT_THAT(Join(runtime->calls(), "\n"), Not(HasSubstr("orvane-vm-here")));
  const std::string kept = ReadFile(list);
  EXPECT_THAT(kept, AllOf(HasSubstr("vm-first"), Not(HasSubstr("vm-here")), Not(HasSubstr("vm-second"))));
  const auto dropped = [&] { return Split(hub.log(), "VM названа чужим Space").size() - 1; };
  EXPECT_EQ(dropped(), 2);
  for (const auto& [node, owner] : {std::pair("vm-here", "local"), std::pair("vm-second", "vm-first")}) {
    EXPECT_THAT(hub.log(), HasSubstr(fmt::format("node={} container=orvane-{}", node, node)));
    EXPECT_THAT(hub.log(), HasSubstr(std::string("owner=") + owner));
  }
  hub.Stop();
  hub.Start();
  EXPECT_EQ(dropped(), 2);
}

// A VM's Space is not made again on the hub under its id, which would have the VM forgotten at the next start.
TEST(ClaimedIdsOfAVm, AreNotMadeAgainOnTheHub) {
  TestDaemon hub{{.start = false}};
  const auto runtime = MakeVmRuntime(hub.home(), "docker");
  hub.options().env = {"ORVANE_VM_RUNTIME=" + runtime->program().native()};
  Append(hub.options().env, runtime->ImageEnv());
  const std::string space = "0d9c6f1e-3b7a-4c52-9e8d-2a4f6b1c7e93";
  MakeDirs(hub.data_dir());
  WriteFile(hub.data_dir() / "vms.json",
            fmt::format(R"([{{"node_id": "vm-kept", "container": "orvane-vm-kept", "workspace_id": "{}",
                              "name": "kept", "root_dir": "", "profile": "default", "image": "orvane-node:7",
                              "port": 1}}])",
                        space));
  hub.Start();
  api::CreateWorkspaceRequest again;
  again.set_workspace_id(space);
  again.mutable_profile()->set_name("again");
  EXPECT_THAT([&] { hub.workspaces().CreateWorkspace(Patiently(), again); },
              ThrowsCode(Code::kAlreadyExists, "a Space of node vm-kept has it"));
  hub.Stop();
  hub.Start();
  const auto spaces = hub.workspaces().ListWorkspaces(Patiently(), {}).workspaces();
  const auto* kept = FindIf(spaces, [&](const auto& listed) { return listed.workspace_id() == space; });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->node_id(), "vm-kept");
  EXPECT_THAT(hub.log(), Not(HasSubstr("VM названа чужим Space")));
}

TEST_F(Nodes, AreUpgradedUnderTheirWindows) {
  node_.Upgrade();
  EXPECT_TRUE(Eventually([&] { return !Try([&] { hub_.Type(window_, "still here\n", "client", 1); }); }));
  reaching([&] { return hub_.OutputUntil(window_, "still here"); });
}

// How many connections wait to be accepted by the listener of 127.0.0.1:`port`, by the system's table of sockets.
size_t acceptQueue(uint16_t port) {
  const std::string local = fmt::format("0100007F:{:04X}", port);
  const std::string table = ReadFile("/proc/net/tcp");
  for (const std::string_view line : Split(table, "\n")) {
    const auto fields = Words(line);
    if (fields.size() > 4 && fields[1] == local && fields[3] == "0A") {
      return ParseInt<size_t>(Cut(fields[4], ":").after, 16).value_or(0);
    }
  }
  return 0;
}

// Each connection that a forward carries holds a thread and descriptors of the hub's until its tunnel ends, however
// long the node takes to answer: a client that opens many at once gets only as many carried as the hub can spare, and
// the rest wait in the listener's queue.
TEST(NodePorts, AFloodOfConnectionsToAForwardHoldsOnlyPartOfTheHub) {
  TestDaemon node({.args = {"--role", "node"}, .env = {"ORVANE_NODE_ISOLATION=docker"}});
  TestDaemon hub({.args = {"--node", "far=" + node.url()}, .start = false});
  constexpr size_t kDescriptors = 1024;
  hub.options().program = hub.home().Script(
      "bin/orvaned", fmt::format("ulimit -n {}\nexec {} \"$@\"", kDescriptors, BuiltProgram("bin/orvaned")));
  hub.Start();
  const ReservedPort reserved;
  const uint16_t port = reserved.port();
  // The flood reaches the echo server too, as fast as the node carries it: with socat's queue of 5, a connection that
  // finds the queue full is dropped by the system, and its node waits a second or more before it tries again.
  const std::string window =
      hub.CreateWindow({"socat", fmt::format("TCP-LISTEN:{},fork,reuseaddr,backlog=1024", port), "EXEC:cat"},
                       hub.CreateSpace("remote", {}, "far"));
  ASSERT_TRUE(Eventually([&] { return hub.Window(window).ports_size() == 1; }));
  api::ForwardPortRequest request;
  request.set_session_id(window);
  request.set_port(port);
  const uint32_t forwarded_port = hub.sessions().ForwardPort(Patiently(), request).local_port();
  const std::string forwarded = fmt::format("127.0.0.1:{}", forwarded_port);
  const auto echoes = [&](const Context& ctx) {
    return !Try([&] {
      Socket connection = DialTcp(ctx, forwarded);
      connection.Write(ctx, "through\n");
      connection.CloseWrite();
      if (ReadAll(ctx, connection) != "through\n") throw Error("no echo");
    });
  };
  ASSERT_TRUE(echoes(Patiently()));

  const Path threads = fmt::format("/proc/{}/task", hub.pid()), descriptors = fmt::format("/proc/{}/fd", hub.pid());
  const size_t threads_before = ListDir(threads).size();
  {
    const auto stands_still = node.StandStill();
    std::vector<Socket> flood;
    for (int i = 0; i < 600; ++i) flood.push_back(DialTcp(Patiently(), forwarded));
    size_t most_threads = 0, most_descriptors = 0;
    for (const Instant until = MonotonicNow() + 1s; MonotonicNow() < until; std::this_thread::sleep_for(20ms)) {
      most_threads = std::max(most_threads, ListDir(threads).size());
      most_descriptors = std::max(most_descriptors, ListDir(descriptors).size());
    }
    EXPECT_LT(most_threads, threads_before + 150);
    EXPECT_LT(most_descriptors, kDescriptors / 2);
    hub.Handshake();
  }
  // A newcomer waits in the listener's queue behind the flood's connections, closed by now, each of which the hub
  // carries to the node in turn, at the machine's pace: the node looks through all the machine's sockets and processes
  // for each, and the echo server starts a process for each. On a busy machine that takes tens of seconds, and a
  // sanitizer's build takes several times longer, so the hub has as long as it goes on taking them from the queue.
  size_t queued = acceptQueue(forwarded_port);
  for (Instant taken = MonotonicNow(); queued > 0; std::this_thread::sleep_for(50ms)) {
    const size_t waiting = acceptQueue(forwarded_port);
    if (waiting < queued) taken = MonotonicNow();
    queued = waiting;
    ASSERT_TRUE(MonotonicNow() - taken < kCallPatience) << queued << " wait in the queue, and none was taken";
  }
  const Context patiently = Timeout(kCallPatience);
  EXPECT_TRUE(PollUntil(patiently, 5ms, [&] { return echoes(patiently); }));
}

// The connections that the forwards carry at once are shared by all of them, and a forward that waits for one holds no
// place: the places of forwards that nobody uses are there for the one that is used, all but an eighth of them.
TEST(NodePorts, IdleForwardsLeaveTheirPlacesToTheOneThatIsUsed) {
  TestDaemon node({.args = {"--role", "node"}, .env = {"ORVANE_NODE_ISOLATION=docker"}});
  TestDaemon hub({.args = {"--node", "far=" + node.url()}, .start = false});
  // Under which the forwards carry 15 connections at once.
  constexpr size_t kDescriptors = 256, kForwards = 3, kConnections = 14;
  hub.options().program = hub.home().Script(
      "bin/orvaned", fmt::format("ulimit -n {}\nexec {} \"$@\"", kDescriptors, BuiltProgram("bin/orvaned")));
  hub.Start();
  std::vector<uint16_t> ports;
  std::string listen;
  const std::vector<ReservedPort> reserved(kForwards);
  for (size_t i = 0; i < kForwards; ++i) {
    ports.push_back(reserved[i].port());
    listen += fmt::format("socat TCP-LISTEN:{},fork,reuseaddr EXEC:cat & ", ports.back());
  }
  const std::string window = hub.CreateWindow({"sh", "-c", listen + "wait"}, hub.CreateSpace("remote", {}, "far"));
  ASSERT_TRUE(Eventually([&] { return std::cmp_equal(hub.Window(window).ports_size(), kForwards); }))
      << hub.Window(window).DebugString();
  std::vector<std::string> forwarded;
  for (const uint16_t port : ports) {
    api::ForwardPortRequest request;
    request.set_session_id(window);
    request.set_port(port);
    forwarded.push_back(fmt::format("127.0.0.1:{}", hub.sessions().ForwardPort(Patiently(), request).local_port()));
  }

  const Context patiently = Patiently();
  std::vector<Socket> held;
  size_t carried = 0;
  for (; carried < kConnections; ++carried) {
    const auto error = Try([&] {
      Socket& connection = held.emplace_back(DialTcp(patiently, forwarded.back()));
      connection.Write(patiently, "through\n");
      EXPECT_EQ(ReadAll(patiently, connection, 8), "through\n");
    });
    if (error) break;
  }
  EXPECT_EQ(carried, kConnections) << "connections through one forward held at once, beside idle ones";
}

// A window of node `far`'s behind `hub`, which says "listening" once two ports of its echo what they are sent; and the
// local addresses of the hub's forwards of them.
struct EchoingPorts {
  std::string window;
  std::vector<std::string> forwarded;
};

// The local address of `hub`'s forward of `port` of `window`.
std::string forwardPort(TestDaemon& hub, const std::string& window, uint16_t port) {
  api::ForwardPortRequest request;
  request.set_session_id(window);
  request.set_port(port);
  return fmt::format("127.0.0.1:{}", hub.sessions().ForwardPort(Patiently(), request).local_port());
}

EchoingPorts forwardEchoingPorts(TestDaemon& hub) {
  const ReservedPort reserved[2];
  const uint16_t ports[] = {reserved[0].port(), reserved[1].port()};
  EchoingPorts echoing{
      .window = hub.CreateWindow(
          {"sh", "-c",
           fmt::format("socat TCP-LISTEN:{},fork,reuseaddr EXEC:cat & socat TCP-LISTEN:{},fork,reuseaddr "
                       "EXEC:cat & echo listening; wait",
                       ports[0], ports[1])},
          hub.CreateSpace("remote", {}, "far"))};
  EXPECT_TRUE(Eventually([&] { return hub.Window(echoing.window).ports_size() == 2; }))
      << hub.Window(echoing.window).DebugString();
  for (const uint16_t port : ports) echoing.forwarded.push_back(forwardPort(hub, echoing.window, port));
  return echoing;
}

// Whether `connection` echoes a line within `limit`.
bool echoes(Socket& connection, Duration limit = 20s) {
  return !Try([&] {
    const Context ctx = Timeout(limit);
    connection.Write(ctx, "echo\n");
    if (ReadAll(ctx, connection, 5) != "echo\n") throw Error("no echo");
  });
}

// Connections that each carry a byte each way every quarter of a second, from when they are added until Stop, each at
// its own pace: however long the others take to echo, and however long a busy machine leaves the test waiting, none
// comes near to being quiet for as long as a forwarded connection must be to be taken for idle.
class BusyConnections {
 public:
  Socket& Add(Socket connection) {
    Busy& busy = busy_.emplace_back(std::move(connection));
    tasks_.Go("busy", [&busy, i = busy_.size() - 1](const Context& ctx) {
      size_t sent = 0, echoed = 0;
      Duration longest{};
      busy.error = Try([&] {
        for (Instant last = MonotonicNow(); ctx.Sleep(250ms);) {
          longest = std::max(longest, MonotonicNow() - last);
          last = MonotonicNow();
          busy.connection.Write(Timeout(10s), "b");
          ++sent;
          char buffer[64];
          while (const std::optional<size_t> count = busy.connection.TryRead(buffer)) {
            if (*count == 0) throw Error("closed");
            echoed += *count;
          }
          if (sent - echoed > 40) throw Error("no echo for 10 s");
        }
        if (ReadAll(Timeout(10s), busy.connection, sent - echoed).size() < sent - echoed) throw Error("closed");
      });
      // What the test itself sent tells whether the hub could have taken it for idle.
      if (busy.error) {
        *busy.error = Error("busy connection {} broke after {} bytes, sent at most {} ms apart: {}", i, sent,
                            Milliseconds(longest), busy.error->message());
      }
    });
    return busy.connection;
  }

  // What broke one, if any.
  std::optional<Error> Stop() {
    tasks_.Stop();
    for (const Busy& busy : busy_) {
      if (busy.error) return busy.error;
    }
    return std::nullopt;
  }

 private:
  struct Busy {
    explicit Busy(Socket connection) : connection(std::move(connection)) {}
    Socket connection;
    std::optional<Error> error;
  };
  std::list<Busy> busy_;
  TaskGroup tasks_;
};

// A hub whose forwards carry 15 connections at once, with two forwards of a remote window's ports, each of which echoes
// what it is sent.
class NodePortsAtTheirCap : public ::testing::Test {
 protected:
  static constexpr size_t kDescriptors = 256, kPlaces = 15;
  // Than a forwarded connection must have carried nothing for before it may make room.
  static constexpr Duration kLongerThanIdle = 7s;

  NodePortsAtTheirCap() {
    hub_.options().program = hub_.home().Script(
        "bin/orvaned", fmt::format("ulimit -n {}\nexec {} \"$@\"", kDescriptors, BuiltProgram("bin/orvaned")));
    hub_.Start();
    forwarded_ = forwardEchoingPorts(hub_).forwarded;
  }

  // A new connection through `forward`, once it has echoed.
  static Socket echoing(const std::string& forward) {
    Socket connection = DialTcp(Patiently(), forward);
    EXPECT_TRUE(echoes(connection)) << "a newcomer through " << forward;
    return connection;
  }
  // Whether the hub has closed `connection`, or does within `limit`.
  static bool ended(Socket& connection, Duration limit = 10s) {
    std::string read;
    return !Try([&] { read = ReadAll(Timeout(limit), connection); }) && read.empty();
  }

  TestDaemon node_{{.args = {"--role", "node"}, .env = {"ORVANE_NODE_ISOLATION=docker"}}};
  TestDaemon hub_{{.args = {"--node", "far=" + node_.url()}, .start = false}};
  std::vector<std::string> forwarded_;
};

// Connections that all carry bytes, however many, leave some places to the other forwards: a client that keeps one busy
// keeps no other from carrying anything.
TEST_F(NodePortsAtTheirCap, OneForwardLeavesSomePlacesToTheOthers) {
  BusyConnections busy;
  for (size_t i = 0; i + 1 < kPlaces; ++i) busy.Add(echoing(forwarded_[0]));
  // The last waits for room; it has had time to be carried, if there is.
  Socket last = DialTcp(Patiently(), forwarded_[0]);
  last.Write(Patiently(), "b");
  std::this_thread::sleep_for(1s);

  Socket newcomer = DialTcp(Patiently(), forwarded_[1]);
  EXPECT_TRUE(echoes(newcomer)) << "a newcomer through the other forward";
  // The place that the newcomer took was never the last's: that one would have been carried at once, and been made to
  // make room only once it had been quiet for long.
  char echoed = 0;
  std::optional<size_t> count;
  const auto error = Try([&] { count = last.TryRead({&echoed, 1}); });
  EXPECT_TRUE(!error && !count) << "the last through the full forward was carried, or closed";
  const auto busy_error = busy.Stop();
  EXPECT_FALSE(busy_error) << busy_error->message();
}

// One client that opens as many connections through one forward as the forwards carry at once, and leaves them idle,
// keeps neither that forward nor another from carrying a newcomer: the one that has carried nothing for longest makes
// room.
TEST_F(NodePortsAtTheirCap, IdleConnectionsMakeRoomForNewcomersOnEveryForward) {
  std::vector<Socket> held;
  for (size_t i = 0; i < kPlaces; ++i) {
    held.push_back(DialTcp(Patiently(), forwarded_[0]));
    held.back().Write(Patiently(), "echo\n");
  }
  // The last may wait for room.
  for (size_t i = 0; i + 1 < kPlaces; ++i) EXPECT_EQ(ReadAll(Patiently(), held[i], 5), "echo\n") << i;

  for (const std::string& forward : {forwarded_[1], forwarded_[0]}) {
    Socket newcomer = DialTcp(Patiently(), forward);
    EXPECT_TRUE(echoes(newcomer)) << "a newcomer through " << forward;
  }
  // Two made room: one for the last held, and one for the newcomer through the same forward.
  EXPECT_EQ(std::ranges::count_if(held, [](Socket& connection) { return ended(connection, 1s); }), 2);
  EXPECT_TRUE(echoes(held.back())) << "the last held, which waited for room";
}

// A connection that carries a byte each way every second is never the one that makes room, however long it has been
// open, and idle ones make room only for newcomers that find none.
TEST_F(NodePortsAtTheirCap, OnlyIdleConnectionsMakeRoomAndOnlyWhenThereIsNone) {
  Socket busy = DialTcp(Patiently(), forwarded_[0]);
  Latch done;
  std::optional<Error> busy_error;
  int busy_echoes = 0;
  TaskGroup tasks;
  tasks.Go("busy", [&](const Context& ctx) {
    busy_error = Try([&] {
      for (; !done.IsSet() && ctx.Sleep(1s); ++busy_echoes) {
        busy.Write(Timeout(10s), "b");
        if (ReadAll(Timeout(10s), busy, 1) != "b") throw Error("the busy connection was closed");
      }
    });
  });
  std::vector<Socket> idle;
  for (size_t i = 0; i + 2 < kPlaces; ++i) idle.push_back(echoing(forwarded_[0]));
  std::this_thread::sleep_for(kLongerThanIdle);
  Socket other = echoing(forwarded_[1]);  // in the last place
  for (size_t i = 0; i < idle.size(); ++i)
    EXPECT_TRUE(echoes(idle[i], 10s)) << "left alone while there was room: " << i;

  std::this_thread::sleep_for(kLongerThanIdle);
  std::vector<Socket> newcomers;
  for (size_t i = 0; i < idle.size(); ++i) {
    ASSERT_TRUE(echoes(newcomers.emplace_back(DialTcp(Patiently(), forwarded_[0])))) << "newcomer " << i;
  }
  for (size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(ended(idle[i])) << i;
  // Only the newcomers are left to make room for one more, once the first of them has been idle long enough.
  newcomers.push_back(echoing(forwarded_[0]));
  EXPECT_TRUE(ended(newcomers.front()));
  EXPECT_TRUE(echoes(other));

  done.Set();
  ASSERT_TRUE(tasks.Wait(Patiently()));
  EXPECT_FALSE(busy_error) << busy_error->message();
  EXPECT_GT(busy_echoes, 10);
}

// A connection whose client's last bytes have had no answer yet may be one whose server is thinking them over, as
// through a slow build or a long query: at the cap, those that have carried nothing since they were answered make room
// before it, though they were answered after it asked. Its server greets, and answers the first line it is sent once
// it is sent another.
TEST_F(NodePortsAtTheirCap, AConnectionThatWaitsForItsAnswerMakesRoomAfterThoseAnswered) {
  const ReservedPort reserved;
  const uint16_t port = reserved.port();
  const std::string window = hub_.CreateWindow(
      {"sh", "-c",
       fmt::format("socat TCP-LISTEN:{},fork,reuseaddr SYSTEM:'echo ready; read asked; read go; echo $asked' & wait",
                   port)},
      hub_.CreateSpace("thinking", {}, "far"));
  ASSERT_TRUE(Eventually([&] { return hub_.Window(window).ports_size() == 1; })) << hub_.Window(window).DebugString();
  Socket asking = DialTcp(Patiently(), forwardPort(hub_, window, port));
  ASSERT_EQ(ReadAll(Patiently(), asking, 6), "ready\n");
  asking.Write(Patiently(), "asked\n");
  std::vector<Socket> answered;
  for (size_t i = 0; i + 1 < kPlaces; ++i) answered.push_back(echoing(forwarded_[0]));
  std::this_thread::sleep_for(kLongerThanIdle);

  Socket newcomer = DialTcp(Patiently(), forwarded_[1]);
  EXPECT_TRUE(echoes(newcomer)) << "a newcomer";
  EXPECT_EQ(std::ranges::count_if(answered, [](Socket& connection) { return ended(connection, 1s); }), 1);
  std::string answer;
  const auto error = Try([&] {
    asking.Write(Patiently(), "go\n");
    answer = ReadAll(Patiently(), asking, 6);
  });
  EXPECT_EQ(answer, "asked\n") << "the one that waited for its answer: " << (error ? error->message() : "closed");
}

// A transfer whose reader takes its bytes slowly, as a player takes a stream at its bitrate, carries them all along,
// though the hub's copy of each part waits for long until the reader has room for it: it never makes room, while the
// other places carry a byte each way every second. Its client sends more than all the buffers on the way hold and
// reads the echo at `bytes_a_second` for `reading`.
void readSlowly(const std::vector<std::string>& forwarded, size_t places, size_t bytes_a_second, Duration reading) {
  constexpr Duration kBetweenReads = 250ms;
  const size_t each_read = bytes_a_second / (1s / kBetweenReads);
  Socket slow = DialTcp(Patiently(), forwarded[0]);
  EXPECT_TRUE(echoes(slow)) << "the slow transfer's connection";
  std::optional<Error> send_error;
  TaskGroup tasks;
  tasks.Go("send", [&](const Context& ctx) {
    send_error = Try([&] { slow.Write(ctx, std::string(64 * MiB, 'x')); });
    if (ctx.Done()) send_error.reset();
  });
  BusyConnections busy;
  for (size_t i = 0; i + 1 < places; ++i) {
    Socket connection = DialTcp(Patiently(), forwarded[1]);
    EXPECT_TRUE(echoes(connection)) << "a busy connection";
    busy.Add(std::move(connection));
  }

  Socket newcomer = DialTcp(Patiently(), forwarded[0]);
  newcomer.Write(Patiently(), "echo\n");
  size_t read = 0;
  const auto read_error = Try([&] {
    for (const Instant until = MonotonicNow() + reading; MonotonicNow() < until;
         std::this_thread::sleep_for(kBetweenReads)) {
      const size_t count = ReadAll(Timeout(10s), slow, each_read).size();
      if (count < each_read) throw Error("the slow transfer ended after {} bytes", read + count);
      read += count;
    }
  });
  EXPECT_FALSE(read_error) << read_error->message();
  EXPECT_FALSE(send_error) << send_error->message();
  EXPECT_FALSE(echoes(newcomer, 1s)) << "the newcomer found a place, which none should have made for it";
  tasks.Cancel();
  ASSERT_TRUE(tasks.Wait(Patiently()));
  const auto busy_error = busy.Stop();
  EXPECT_FALSE(busy_error) << busy_error->message();
}

TEST_F(NodePortsAtTheirCap, ATransferWithASlowReaderNeverMakesRoom) { readSlowly(forwarded_, kPlaces, 16 * KiB, 30s); }

// So does one whose reader takes 2 KiB a second, whose side has room for more only a minute apart at times, once it
// has let its buffers fill: long enough to take the whole of what they hold before it has room again.
TEST_F(NodePortsAtTheirCap, ATransferWithAVerySlowReaderNeverMakesRoom) {
  readSlowly(forwarded_, kPlaces, 2 * KiB, 150s);
}

// A client that is sent more than it ever takes, as one that asked for a large answer and went away without closing,
// holds its place only until a newcomer needs it, once its reader has taken nothing for as long as no slow reader's
// buffers on the way make it wait. Every place holds one, across both forwards, each sending more than the buffers
// hold and reading none of the echo.
TEST_F(NodePortsAtTheirCap, AReaderThatTakesNothingMakesRoom) {
  const std::string sent(64 * MiB, 'x');
  std::list<Socket> stuck;
  TaskGroup sending;
  for (size_t i = 0; i < kPlaces; ++i) {
    Socket& connection = stuck.emplace_back(echoing(forwarded_[i % 2]));
    sending.Go("send", [&sent, &connection](const Context& ctx) { Try([&] { connection.Write(ctx, sent); }); });
  }
  Socket newcomer = DialTcp(Patiently(), forwarded_[0]);
  // A reader is found to take nothing only once it has taken nothing for the span, which is most of what the newcomer
  // waits: the same again leaves room for a sanitizer's build on a loaded machine.
  EXPECT_TRUE(echoes(newcomer, 2 * hub::CarriedConnections::kTakenNothing))
      << "a newcomer, while every place's reader took nothing";
  // Seen from its reader's side, which has the end at once: its writer, whose peer has had no room for minutes, may
  // not learn of it for as long.
  const auto closed = [&] {
    return std::ranges::count_if(stuck, [](const Socket& connection) {
      pollfd watched{.fd = connection.fd(), .events = POLLRDHUP};
      return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR));
    });
  };
  EXPECT_TRUE(PollUntil(Timeout(10s), 20ms, [&] { return closed() > 0; }));
  EXPECT_EQ(closed(), 1) << "of those whose readers took nothing, closed for the one newcomer";
  sending.Cancel();
  ASSERT_TRUE(sending.Wait(Patiently()));
}

// A node whose own descriptor limit gives it 18 places of long calls, with a remote window's two ports that echo what
// they are sent, behind a hub whose forwards carry 15 connections at once, or as many as its own limit gives.
class NodePortsAtTheNodesCap : public ::testing::Test {
 protected:
  static constexpr size_t kNodeDescriptors = 300, kNodeLongCalls = 18, kNodeTunnels = 14;

  explicit NodePortsAtTheNodesCap(size_t hub_descriptors = 256) {
    node_.options().program = node_.home().Script(
        "bin/orvaned", fmt::format("ulimit -n {}\nexec {} \"$@\"", kNodeDescriptors, BuiltProgram("bin/orvaned")));
    node_.Start();
    if (hub_descriptors) {
      hub_.options().program = hub_.home().Script(
          "bin/orvaned", fmt::format("ulimit -n {}\nexec {} \"$@\"", hub_descriptors, BuiltProgram("bin/orvaned")));
    }
    hub_.Start();
    auto ports = forwardEchoingPorts(hub_);
    window_ = std::move(ports.window);
    forwarded_ = std::move(ports.forwarded);
  }

  TestDaemon node_{{.args = {"--role", "node"}, .env = {"ORVANE_NODE_ISOLATION=docker"}, .start = false}};
  TestDaemon hub_{{.args = {"--node", "far=" + node_.url()}, .start = false}};
  std::string window_;
  std::vector<std::string> forwarded_;
};

// Connections through the forwards, however many, leave the node room for the hub's other long calls there: a window's
// attach, above all. Those that find no tunnel's place left on the node wait for one, as at the hub's own cap.
class NodePortsBeyondTheNodesCap : public NodePortsAtTheNodesCap {
 protected:
  NodePortsBeyondTheNodesCap() : NodePortsAtTheNodesCap(0) {}
};

TEST_F(NodePortsBeyondTheNodesCap, LeaveTheNodeRoomForAttachesAndWaitForTheirOwn) {
  std::vector<Socket> held;
  for (size_t i = 0; i < kNodeLongCalls + 2; ++i) {
    held.push_back(DialTcp(Patiently(), forwarded_[i % 2]));
    held.back().Write(Patiently(), "echo\n");
  }
  // Which of them the node has room for is a matter of chance. One that the hub has closed reads "closed".
  std::vector<std::string> read(held.size());
  const auto take = [&] {
    for (size_t i = 0; i < held.size(); ++i) {
      if (read[i] == "closed") continue;
      char buffer[8];
      std::optional<size_t> count;
      if (Try([&] { count = held[i].TryRead(buffer); }) || count == 0) {
        read[i] = "closed";
      } else if (count) {
        read[i].append(buffer, *count);
      }
    }
  };
  const auto echoed = [&] { return static_cast<size_t>(std::ranges::count(read, "echo\n")); };
  for (const Instant until = MonotonicNow() + 30s; MonotonicNow() < until && echoed() < kNodeTunnels;
       std::this_thread::sleep_for(20ms)) {
    take();
  }
  std::this_thread::sleep_for(1s);
  take();
  EXPECT_EQ(echoed(), kNodeTunnels) << "carried of " << held.size();
  EXPECT_EQ(std::ranges::count(read, "closed"), 0) << "the node had no room for them";

  EXPECT_THAT(hub_.OutputUntil(window_, "listening"), HasSubstr("listening")) << "an attach through the hub";

  const auto waiting = std::ranges::find(read, "");
  ASSERT_NE(waiting, read.end()) << "a connection beyond what the node carries";
  held[std::ranges::find(read, "echo\n") - read.begin()].Close();
  EXPECT_EQ(ReadAll(Timeout(60s), held[waiting - read.begin()], 5), "echo\n") << "one that waited for the node";
}

// A connection whose client has sent a request that waits in the hub, for its node to take its tunnel, is not idle:
// however long it waits, it never makes room for a newcomer at the hub's cap. Its client sends the request at once, or
// only after the node has refused its tunnel twice, while it waits to ask again.
class NodePortsAtTheNodesCapWithARequest : public NodePortsAtTheNodesCap,
                                           public ::testing::WithParamInterface<Duration> {};

INSTANTIATE_TEST_SUITE_P(, NodePortsAtTheNodesCapWithARequest, ::testing::Values(0s, 4s),
                         [](const auto& info) { return info.param == 0s ? "SentAtOnce" : "SentWhileItWaits"; });

TEST_P(NodePortsAtTheNodesCapWithARequest, AConnectionWhoseRequestWaitsForItsNodeNeverMakesRoom) {
  BusyConnections busy;
  std::vector<Socket*> carried;
  for (size_t i = 0; i < kNodeTunnels; ++i) {
    Socket connection = DialTcp(Patiently(), forwarded_[0]);
    ASSERT_TRUE(echoes(connection)) << i;
    carried.push_back(&busy.Add(std::move(connection)));
  }
  // In the hub's last place, with no room on the node.
  Socket waiting = DialTcp(Patiently(), forwarded_[1]);
  std::this_thread::sleep_for(GetParam());
  waiting.Write(Patiently(), "echo\n");
  Socket newcomer = DialTcp(Patiently(), forwarded_[1]);
  newcomer.Write(Patiently(), "echo\n");
  // Until the one that waits has been open for longer than one that has carried nothing may be left alone.
  std::this_thread::sleep_for(7s);
  const auto busy_error = busy.Stop();
  EXPECT_FALSE(busy_error) << busy_error->message();

  carried.front()->Close();
  std::string echoed;
  const auto error = Try([&] { echoed = ReadAll(Timeout(20s), waiting, 5); });
  EXPECT_EQ(echoed, "echo\n") << "the one whose request waited for the node: " << (error ? error->message() : "closed");
}

// A sign-in's relay holds listeners and their threads of the hub's for ten minutes, unless its browser comes back: a
// client that prepares one link after another gets only the newest relays, and the oldest make room.
TEST(NodePorts, ManySignInsAtOnceHoldOnlyTheNewestRelays) {
  TestDaemon node({.args = {"--role", "node"}, .env = {"ORVANE_NODE_ISOLATION=docker"}});
  TestDaemon hub({.args = {"--node", "far=" + node.url()}});
  const std::string window = hub.CreateWindow({"cat"}, hub.CreateSpace("remote", {}, "far"));
  const auto arm = [&](uint16_t port) {
    api::PrepareOpenUrlRequest request;
    request.set_session_id(window);
    request.set_url(fmt::format("https://id.test/?redirect_uri=http://127.0.0.1:{}/cb", port));
    return hub.sessions().PrepareOpenUrl(Patiently(), request).relay_armed();
  };
  const auto listens = [](uint16_t port) {
    return !Try([&] { DialTcp(Patiently(), fmt::format("127.0.0.1:{}", port)); });
  };
  // Armed in the order of their numbers. Each stays free until it is armed, which on a busy machine may be some time.
  const std::vector<ReservedPort> reserved(100);
  std::set<uint16_t> ports;
  for (const ReservedPort& port : reserved) ports.insert(port.port());

  const Path threads = fmt::format("/proc/{}/task", hub.pid());
  const size_t threads_before = ListDir(threads).size();
  for (const uint16_t port : ports) ASSERT_TRUE(arm(port)) << port;
  EXPECT_LT(ListDir(threads).size(), threads_before + 150);
  EXPECT_TRUE(listens(*ports.rbegin()));
  EXPECT_FALSE(listens(*ports.begin()));
  EXPECT_TRUE(arm(*ports.begin())) << "its port is free again";
  EXPECT_TRUE(listens(*ports.begin()));
}

// Carries a node's connections both ways, and holds what a client sends on a connection once it has named a held call,
// until released: a node that answers some calls late, as when its disk is busy, and every other at once.
class HoldingLink {
 public:
  HoldingLink(std::string node_address, std::string held) : node_address_(std::move(node_address)) {
    Hold(std::move(held));
    tasks_.Go("accept", [this](const Context& ctx) {
      while (auto client = listener_.Accept(ctx)) {
        auto shared = std::make_shared<std::pair<Socket, Socket>>(std::move(*client), DialTcp(ctx, node_address_));
        tasks_.Go("up", [this, shared](const Context& ctx) { carry(ctx, shared->first, shared->second, true); });
        tasks_.Go("down", [this, shared](const Context& ctx) { carry(ctx, shared->second, shared->first, false); });
      }
    });
  }

  std::string url() const { return "http://" + listener_.Address(); }
  // From now on, too.
  void Hold(std::string call) { (*held_.Lock())[std::move(call)]; }
  bool holding() const {
    return std::ranges::any_of(held_.Copy(), [](const auto& entry) { return entry.second > 0; });
  }
  // How many connections have been held on naming `call`.
  int Held(const std::string& call) const { return ValueOr(held_.Copy(), call); }
  void Release() { released_.Set(); }

 private:
  void carry(const Context& ctx, Socket& from, Socket& to, bool watch) {
    Try([&] {
      std::array<char, 64 * 1024> buffer;
      bool hold = false;
      while (const size_t n = from.Read(ctx, buffer)) {
        const std::string_view bytes(buffer.data(), n);
        if (watch && !hold) {
          const auto calls = held_.Lock();  // named: a lock made in the loop's head would end before its body
          for (auto& [call, held] : *calls) {
            if (!hold && (hold = Contains(bytes, call))) ++held;
          }
        }
        if (hold && !released_.Wait(ctx)) return;
        to.Write(ctx, bytes);
      }
      to.CloseWrite();
    });
  }

  const std::string node_address_;
  Listener listener_ = Listener::Tcp("127.0.0.1:0");
  Guarded<std::map<std::string, int>> held_;
  Latch released_;
  TaskGroup tasks_;  // last: its tasks use the rest
};

// A fan-out gives up on a node after 2 s, but a node whose other calls are answered, handshakes among them, is busy,
// not gone: the calls under way to it go on, and the next are sent.
TEST(BusyNodes, KeepTheirCallsWhenTheyAnswerOneLate) {
  TestDaemon node({.args = {"--role", "node"}, .env = {"ORVANE_NODE_ISOLATION=docker"}});
  HoldingLink link(node.address(), "/korvel.v0.StatsService/GetUsageStats");
  TestDaemon hub({.args = {"--node", "far=" + link.url()}});
  const std::string window = hub.CreateWindow({"cat"}, hub.CreateSpace("remote", {}, "far"));
  api::AttachSessionRequest attach;
  attach.set_session_id(window);
  rpc::Recorded<api::OutputChunk> chunks;
  const auto shown = [&] {
    std::string text;
    for (const auto& chunk : chunks.messages()) text += chunk.data();
    return text;
  };
  std::optional<Error> attach_error;
  TaskGroup calls;
  calls.Go("attach", [&](const Context& ctx) {
    attach_error = Try([&] { hub.sessions().AttachSession(ctx.WithDeadline(Patiently().deadline()), attach, chunks); });
  });
  hub.Type(window, "before\n");
  ASSERT_TRUE(Eventually([&] { return Contains(shown(), "before"); }));

  const auto stats = hub.Client<rpc::StatsServiceClient>().GetUsageStats(Patiently(), {});
  EXPECT_TRUE(link.holding()) << "the node's part came in time";
  const auto typed = Try([&] { hub.Type(window, "after\n"); });
  EXPECT_FALSE(typed) << typed->message();
  EXPECT_TRUE(Eventually([&] { return Contains(shown(), "after") || attach_error; }));
  EXPECT_FALSE(attach_error) << attach_error->message();
  link.Release();
}

// A node that answers neither a call nor a handshake is gone, and is marked down. The calls that gave up on it at once
// ask it for one handshake between them (the health probe asks a node found down again each 3 s), rather than one each,
// and none of them waits for it.
TEST(BusyNodes, AreAskedOnceByTheCallsThatGiveUpOnThemAtOnce) {
  constexpr int kCalls = 10;
  const std::string handshake = "/korvel.v0.EventService/Handshake";
  TestDaemon node({.args = {"--role", "node"}, .env = {"ORVANE_NODE_ISOLATION=docker"}});
  HoldingLink link(node.address(), "/korvel.v0.StatsService/GetUsageStats");
  TestDaemon hub({.args = {"--node", "far=" + link.url()}});
  const std::string window = hub.CreateWindow({"cat"}, hub.CreateSpace("remote", {}, "far"));
  link.Hold(handshake);

  std::atomic<int> answered = 0;
  TaskGroup calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.Go("stats", [&](const Context&) {
      hub.Client<rpc::StatsServiceClient>().GetUsageStats(Patiently(), {});
      ++answered;
    });
  }
  ASSERT_TRUE(calls.Wait(Patiently()));
  EXPECT_EQ(answered, kCalls);
  ASSERT_TRUE(Eventually([&] { return link.Held(handshake) > 0; }));
  EXPECT_LT(link.Held(handshake), kCalls);
  EXPECT_TRUE(Eventually([&] {
    const auto typed = Try([&] { hub.Type(window, "x"); });
    return typed && typed->code() == Code::kUnavailable && Contains(typed->message(), "node is not responding");
  }));
  link.Release();
}

// What 16 pastes of 31 MiB at once may leave the hub holding at its peak, from its start: without turns, each would
// hold its file twice. A sanitiser's allocator keeps what was freed for a while, and a thread sanitiser shadows each
// byte that was touched.
#ifdef ORVANE_SANITIZED
constexpr uint64_t kPastesPeakKiB = 2048 * 1024;
#else
constexpr uint64_t kPastesPeakKiB = 400 * 1024;
#endif

// The hub reads a pasted file that the window's machine cannot see, and sends it on: pastes that come at once take
// turns for the memory that this needs, rather than each hold its files.
TEST(Pastes, ManyAtOnceHoldOnlyPartOfTheirFilesOnTheHub) {
  TestDaemon node({.args = {"--role", "node"}, .env = {"ORVANE_NODE_ISOLATION=docker"}});
  TestDaemon hub({.args = {"--node", "far=" + node.url()}});
  api::StageFilesRequest paste;
  paste.set_session_id(hub.CreateWindow({"cat"}, hub.CreateSpace("remote", {}, "far")));
  const Path file = hub.home().Write("large", std::string(31 * MiB, 'x'));
  paste.add_local_paths(file);
  hub.sessions().StageFiles(Patiently(), paste);

  std::vector<api::StageFilesResponse> staged(16);
  InParallel(staged.size(), [&](size_t i) { staged[i] = hub.sessions().StageFiles(Patiently(), paste); });
  for (const auto& response : staged) {
    EXPECT_THAT(response.skipped(), IsEmpty());
    ASSERT_THAT(response.paths(), SizeIs(1));
    EXPECT_EQ(Stat(response.paths(0))->size, 31 * MiB);
  }
  const std::string status = ReadFile(fmt::format("/proc/{}/status", hub.pid()));
  const std::string_view peak = Cut(Cut(status, "VmHWM:").after, "\n").before;
  const uint64_t peak_kib = ParseInt<uint64_t>(Trim(TrimSuffix(Trim(peak), "kB"))).value_or(0);
  EXPECT_GT(peak_kib, 0) << status;
  EXPECT_LT(peak_kib, kPastesPeakKiB) << "16 pastes of 31 MiB at once";
}

}  // namespace
}  // namespace orvane
