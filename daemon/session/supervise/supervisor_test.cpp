#include "session/supervise/supervisor.h"

#include <csignal>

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

// While it lingers, the end is there in every form that a daemon asks for: the last screen, the watched status, and
// the output replayed to its exit; a kill of the ended program is ignored. A client that asks on and never reads holds
// a connection's thread in its write, and the supervisor still goes when the time is up.
TEST(Supervisor, AnswersEveryRequestWhileItLingersThoughAClientStopsReading) {
  TempHome home;
  const Path socket = CtlSocketPath(home.path(), "w");
  TaskGroup supervising;
  Latch returned;
  supervising.Go("supervisor", [&](const Context& ctx) {
    Try([&] {
      RunSupervisor(ctx, home.path(), {.id = "w", .argv = {"sh", "-c", "read x; echo bye; exit 3"}, .size = {80, 24}},
                    kLinger);
    });
    returned.Set();
  });
  ASSERT_TRUE(Eventually([&] { return Exists(socket); }));
  Socket stalled = DialUnix(Patiently(), socket);
  Socket control = DialUnix(Patiently(), socket);
  control.Write(Patiently(), EncodeFrame(MsgType::kInput, "\n"));
  ASSERT_TRUE(Eventually([&] { return askStatus(socket).state == State::kExited; }));
  // Far more answers than the socket's buffers hold: the write of the asks stops once the supervisor's answers do.
  std::string asks;
  for (int ask = 0; ask < 400'000; ++ask) asks += EncodeFrame(MsgType::kStatusReq);
  EXPECT_TRUE(Try([&] { stalled.Write(Timeout(500ms), asks); })) << "the supervisor read every ask";

  FrameReader answers(control);
  control.Write(Patiently(), EncodeFrame(MsgType::kKill, BigEndian<int32_t>(SIGTERM)));
  control.Write(Patiently(), EncodeFrame(MsgType::kSnapshotReq));
  const auto screen = answers.Read(Patiently());
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->type, MsgType::kSnapshotResp);
  EXPECT_THAT(std::string(screen->payload), HasSubstr("bye"));
  control.Write(Patiently(), EncodeFrame(MsgType::kWatchStatus));
  const auto watched = answers.Read(Patiently());
  ASSERT_TRUE(watched);
  EXPECT_EQ(json::Decode<WireStatus>(watched->payload).exit_code, 3);

  Socket attached = DialUnix(Patiently(), socket);
  attached.Write(Patiently(), EncodeFrame(MsgType::kAttach, BigEndian<uint64_t>(0)));
  FrameReader output(attached);
  std::string replayed;
  std::optional<Frame> frame;
  while ((frame = output.Read(Patiently())) && frame->type == MsgType::kChunk) {
    frame->Take<uint64_t>();
    EXPECT_EQ(frame->Take<uint8_t>(), 1) << "live output after the end";
    replayed += frame->payload;
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, MsgType::kExited);
  EXPECT_EQ(frame->Take<int32_t>(), 3);
  EXPECT_THAT(replayed, HasSubstr("bye"));

  ASSERT_TRUE(returned.Wait(Patiently()));
  EXPECT_FALSE(Exists(socket));
}

// A supervisor whose context ends goes at once, whether its window runs or it lingers.
TEST(Supervisor, GoesWhenItsContextEnds) {
  for (const auto& [program, state] : {std::pair{"read x", State::kRunning}, std::pair{"exit 0", State::kExited}}) {
    SCOPED_TRACE(program);
    TempHome home;
    const Path socket = CtlSocketPath(home.path(), "w");
    CancelScope scope;
    TaskGroup supervising;
    Latch returned;
    supervising.Go("supervisor", [&](const Context&) {
      Try([&] { RunSupervisor(scope, home.path(), {.id = "w", .argv = {"sh", "-c", program}, .size = {80, 24}}, 1h); });
      returned.Set();
    });
    ASSERT_TRUE(Eventually([&] { return Exists(socket) && askStatus(socket).state == state; }));
    scope.Cancel();
    ASSERT_TRUE(returned.Wait(Patiently()));
    EXPECT_FALSE(Exists(socket));
  }
}

}  // namespace
}  // namespace orvane::session
