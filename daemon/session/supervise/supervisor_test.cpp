#include "session/supervise/supervisor.h"

#include "base/net.h"
#include "base/testing/testing.h"
#include "session/data_dir.h"
#include "session/supervise/wire.h"

namespace orvane::session {
namespace {

// Long enough to ask after the end on a loaded machine; the test waits it out once.
constexpr Duration kLinger = 3s;

WireStatus askStatus(const Path& socket) {
  Socket connection = DialUnix(Patiently(), socket);
  connection.Write(Patiently(), EncodeFrame(MsgType::kStatusReq));
  FrameReader answers(connection);
  const auto answer = answers.Read(Patiently());
  if (!answer || answer->type != MsgType::kStatusResp) throw Error("no status");
  return json::Decode<WireStatus>(answer->payload);
}

// After its window ends, a supervisor still takes new connections and tells how the window ended, for as long as it
// lingers; then it closes its socket and returns.
TEST(Supervisor, ServesTheEndWhileItLingersThenGoes) {
  TempHome home;
  const Path socket = CtlSocketPath(home.path(), "w");
  std::optional<Error> failed;
  TaskGroup supervising;
  Latch returned;
  supervising.Go("supervisor", [&](const Context& ctx) {
    failed = Try([&] {
      RunSupervisor(ctx, home.path(), {.id = "w", .argv = {"sh", "-c", "read x; exit 3"}, .size = {80, 24}}, kLinger);
    });
    returned.Set();
  });
  ASSERT_TRUE(Eventually([&] { return Exists(socket); }));
  EXPECT_EQ(askStatus(socket).state, State::kRunning);

  Socket control = DialUnix(Patiently(), socket);
  control.Write(Patiently(), EncodeFrame(MsgType::kInput, "\n"));
  ASSERT_TRUE(Eventually([&] { return askStatus(socket).state == State::kExited; }));
  EXPECT_EQ(askStatus(socket).exit_code, 3);

  ASSERT_TRUE(returned.Wait(Patiently()));
  EXPECT_FALSE(failed) << failed->what();
  EXPECT_FALSE(Exists(socket));
  FrameReader closed(control);
  EXPECT_FALSE(closed.Read(Patiently())) << "a connection outlived its supervisor";
}

// A supervisor whose context ends goes at once, whether its window runs or it lingers.
TEST(Supervisor, GoesWhenItsContextEnds) {
  TempHome home;
  const Path socket = CtlSocketPath(home.path(), "w");
  CancelScope scope;
  TaskGroup supervising;
  Latch returned;
  supervising.Go("supervisor", [&](const Context&) {
    Try([&] { RunSupervisor(scope, home.path(), {.id = "w", .argv = {"sh", "-c", "read x"}, .size = {80, 24}}, 1h); });
    returned.Set();
  });
  ASSERT_TRUE(Eventually([&] { return Exists(socket); }));
  EXPECT_EQ(askStatus(socket).state, State::kRunning);
  scope.Cancel();
  ASSERT_TRUE(returned.Wait(Patiently()));
  EXPECT_FALSE(Exists(socket));
}

}  // namespace
}  // namespace orvane::session
