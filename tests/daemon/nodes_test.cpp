#include <sys/wait.h>

#include "cut_network.h"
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
    if (GetParam() == "dropped" && !network_) GTEST_SKIP() << "no packets dropped: " << *CutNetwork::Unavailable();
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

TEST_F(Nodes, AreUpgradedUnderTheirWindows) {
  node_.Upgrade();
  EXPECT_TRUE(Eventually([&] { return !Try([&] { hub_.Type(window_, "still here\n", "client", 1); }); }));
  reaching([&] { return hub_.OutputUntil(window_, "still here"); });
}

}  // namespace
}  // namespace orvane
