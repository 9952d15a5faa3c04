#include "base/json.h"
#include "base/net.h"
#include "base/regex.h"
#include "http/gzip.h"
#include "korvel/v0/model.rpc.h"
#include "korvel/v0/stats.rpc.h"
#include "test_daemon.h"

namespace orvane {
namespace {

TEST(Entry, AnswersEachCommandLine) {
  const TestDaemon daemon({.start = false});
  const struct {
    Strings args;
    int status;
    const char* says;
  } cases[] = {
      {{}, 2, "usage: orvaned serve"},
      {{"version"}, 2, "       orvaned handoff-check\n"},
      {{"serve", "-h"}, 0, "адрес Connect-сервера"},
      {{"serve", "--nope"}, 2, "Usage of serve:"},
      {{"serve", "--role", "hub"}, 2, R"(serve: --role "hub": want all|node)"},
      {{"serve", "--foreground", "--node", "vm1"}, 1, "daemon exited"},
      {{"supervise", "--", "sh"}, 2, "supervise: --id is required"},
      {{"restart"}, 0, R"({"was_running":false,"pid":0,"method":"none","killed":false})"},
  };
  for (const auto& c : cases) {
    const RunResult result = daemon.Run(c.args);
    EXPECT_EQ(result.status.code, c.status) << Join(c.args, " ");
    EXPECT_THAT(result.out + result.err, HasSubstr(c.says));
  }
  EXPECT_TRUE(Regex(R"(^\{"protocol":"PROTOCOL_VERSION_V0","version":"v\d+\.\d+\.\d+\+\d{14}","handoff":1\}\n$)")
                  .Matches(daemon.Run({"handoff-check"}).out));
}

TEST(Entry, DetachesAndIsStoppedByRestart) {
  const TestDaemon daemon({.start = false});
  ASSERT_TRUE(daemon.Run({"serve", "--listen", "127.0.0.1:0"}).ok());
  const auto log = [&] { return TryReadFile(daemon.data_dir() / "daemon.log").value_or(""); };
  ASSERT_TRUE(Eventually([&] { return Contains(log(), "orvaned serving"); }));
  const std::string pid = Trimmed(ReadFile(daemon.data_dir() / "daemon.lock"));
  EXPECT_EQ(daemon.Run({"restart"}).out, R"({"was_running":true,"pid":)" + pid +
                                             R"(,"method":"signal","killed":false})"
                                             "\n");
  EXPECT_THAT(log(), HasSubstr("shutting down signal=terminated"));
}

TEST(Entry, RestartAsksLaunchdWhenThatRunsTheDaemon) {
  TestDaemon daemon;
  daemon.home().Script("bin/launchctl", fmt::format(R"(case "$*" in
    "print gui/"*/app.orvane.daemon) printf 'job = {{\n\tpid = {0}\n}}\n' ;;
    "kickstart -k gui/"*) kill {0}; {1} serve --listen 127.0.0.1:0 ;;
    esac)",
                                                    daemon.pid(), BuiltProgram("bin/orvaned")));
  EXPECT_THAT(daemon.Run({"restart"}).out, HasSubstr(R"("method":"launchd")"));
  EXPECT_TRUE(daemon.Wait().ok());
}

TEST(Entry, SaysWhenItsPortIsTaken) {
  const TestDaemon daemon({.start = false});
  const Listener taken = Listener::Tcp("127.0.0.1:0");
  const RunResult result = daemon.Run({"serve", "--foreground", "--listen", taken.Address()});
  EXPECT_EQ(result.status.code, 1);
  EXPECT_THAT(result.err, HasSubstr("(port in use by another process?)"));
}

TEST(Entry, ShutsDownOnRequestWithWindowsAndStreamsOpen) {
  TestDaemon daemon;
  const std::string id = daemon.CreateWindow({"sh", "-c", "echo $$; exec sleep 100"});
  const pid_t program = ParseInt<pid_t>(Trim(daemon.OutputUntil(id, "\n"))).value();
  rpc::StreamTo<api::Event> first([&](const api::Event& event) {
    EXPECT_EQ(event.kind_case(), api::Event::KIND_NOT_SET);
    daemon.events().Shutdown(Patiently(), {});
  });
  Try([&] { daemon.events().Subscribe(Patiently(), {}, first); });
  EXPECT_TRUE(daemon.Wait().ok());
  EXPECT_FALSE(ProcessAlive(program));
  EXPECT_THAT(daemon.log(), HasSubstr(R"(by="daemon shutdown")"));
}

TEST(Entry, AnnouncesItselfAndKeepsItsSwitches) {
  TestDaemon daemon;
  EXPECT_THAT(Join(daemon.Handshake().capabilities(), " "),
              AllOf(StartsWith("isolation.host "), HasSubstr("session.chat.config account hub.nodes"),
                    HasSubstr("session.mac_twin daemon.handoff")));
  EXPECT_THAT([&] { daemon.events().Handshake(Patiently(), {}); },
              ThrowsCode(Code::kFailedPrecondition, "unsupported protocol version PROTOCOL_VERSION_UNSPECIFIED"));
  EXPECT_THAT([&] { daemon.Client<rpc::ModelServiceClient>().ListModels(Patiently(), {}); },
              ThrowsCode(Code::kUnimplemented, "voice models are off on this hub"));
  EXPECT_THAT([&] { daemon.sessions().ReadChatLog(Patiently(), {}); }, ThrowsCode(Code::kPermissionDenied));
  EXPECT_FALSE(daemon.Client<rpc::StatsServiceClient>().SetKeepAwake(Patiently(), {}).enabled());
  EXPECT_THAT(ReadFile(daemon.data_dir() / "settings.json"), HasSubstr(R"("keep_awake": false)"));
}

TEST(Entry, LetsOnlyTheDesktopClientsPagesIn) {
  const TestDaemon hub, node({.args = {"--role", "node"}});
  constexpr const char *kList = "/korvel.v0.SessionService/ListSessions", *kOurs = "orvane://localhost";
  const struct {
    const TestDaemon& daemon;
    const char *method, *path, *origin;
    int status;
    bool cors;
  } cases[] = {
      {hub, "POST", kList, "", 200, false},
      {hub, "POST", kList, kOurs, 200, true},
      {hub, "POST", kList, "http://evil.example", 403, false},
      {hub, "OPTIONS", kList, kOurs, 204, true},
      {hub, "OPTIONS", "/", "http://evil.example", 204, false},
      {hub, "GET", "/debug/pprof/heap", kOurs, 403, true},
      {hub, "GET", "/debug/pprof/profile", "", 404, false},
      {hub, "POST", "/korvel.v0.RunService/StartRun", "", 404, false},
      {node, "POST", kList, "", 200, false},
      {node, "POST", kList, kOurs, 403, false},
  };
  for (const auto& c : cases) {
    http::Headers headers = {{"Content-Type", "application/json"}};
    if (*c.origin) headers.Add("Origin", c.origin);
    const auto response = http::Client().Do(Patiently(), {c.method, c.daemon.url() + c.path, headers, "{}"});
    EXPECT_EQ(response.status, c.status) << c.method << ' ' << c.path << ' ' << c.origin;
    EXPECT_EQ(response.headers.Get("Access-Control-Allow-Origin"), c.cors ? c.origin : "");
  }
}

TEST(Entry, ProfilesItself) {
  const TestDaemon daemon;
  for (const auto& [name, holds] :
       {std::pair{"heap", "inuse_space"}, {"allocs", "alloc_space"}, {"threads", "health probe"}}) {
    auto response = http::Client().Get(Patiently(), daemon.url() + "/debug/pprof/" + name);
    const std::string profile = http::Gunzip(ReadAll(Patiently(), response), MiB);
    EXPECT_TRUE(google::protobuf::UnknownFieldSet().ParseFromString(profile)) << name;
    EXPECT_THAT(profile, HasSubstr(holds));
  }
}

}  // namespace
}  // namespace orvane
