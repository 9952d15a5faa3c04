#include <sys/wait.h>

#include "test_daemon.h"

namespace orvane {
namespace {

class Nodes : public ::testing::Test {
 protected:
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

  api::WorkspaceSummary remoteSpace() {
    const auto listed = hub_.workspaces().ListWorkspaces(Patiently(), {});
    EXPECT_THAT(listed.workspaces(), SizeIs(2)) << "a node's own default Space is never listed";
    return listed.workspaces().at(1);
  }

  TestDaemon node_{{.args = {"--role", "node"}, .env = {"ORVANE_NODE_ISOLATION=docker"}}};
  TestDaemon hub_{{.args = {"--node", "far=" + node_.url()}}};
  const std::string space_ = hub_.CreateSpace("remote", {}, "far");
  const std::string window_ = hub_.CreateWindow({"cat"}, space_);
};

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

TEST_F(Nodes, AreUpgradedUnderTheirWindows) {
  node_.Upgrade();
  EXPECT_TRUE(Eventually([&] { return !Try([&] { hub_.Type(window_, "still here\n", "client", 1); }); }));
  reaching([&] { return hub_.OutputUntil(window_, "still here"); });
}

}  // namespace
}  // namespace orvane
