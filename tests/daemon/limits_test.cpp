// What one message, and all the messages in flight together, may cost the daemon: through its own port, on HTTP/1.1
// and HTTP/2, in each protocol.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fstream>

#include "base/backlog.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "http/client.h"
#include "http/gzip.h"
#include "http/http1.h"
#include "http/testing/http2_client.h"
#include "rpc/envelope.h"
#include "rpc/intake.h"
#include "rpc/json_decoding.h"
#include "session/data_dir.h"
#include "session/supervise/wire.h"
#include "standins/agent.h"
#include "test_chat.h"

namespace orvane {
namespace {

constexpr std::string_view kHandshake = "/korvel.v0.EventService/Handshake";
constexpr std::string_view kAttach = "/korvel.v0.SessionService/AttachSession";
constexpr std::string_view kAttachChat = "/korvel.v0.SessionService/AttachChat";
// Three bombs inflated whole would add 3 GiB. A sanitiser's allocator keeps what was freed for a while, and pads
// every block, and a thread sanitiser shadows each byte that was touched.
#ifdef ORVANE_SANITIZED
constexpr size_t kBombsMayAddBytes = 2560 * MiB;
#else
constexpr size_t kBombsMayAddBytes = 512 * MiB;
#endif
// A flood beside a reader that stopped reading, and what it may add: the reader's queue, and the screen's history. A
// sanitiser's build writes it far more slowly, its allocator keeps what was freed, and a thread sanitiser shadows it.
#ifdef ORVANE_SANITIZED
constexpr size_t kStalledFloodBytes = 64'000'000, kStalledFloodMayAddBytes = 1024 * MiB;
#else
constexpr size_t kStalledFloodBytes = 200'000'000, kStalledFloodMayAddBytes = 96 * MiB;
#endif
// Floods beside readers that stopped reading, each reader's queue within its bound but all of them beyond what the
// process's readers may hold together; what they may add, and what may stay behind once they have gone.
constexpr int kStalledFloods = 12, kStalledHttp2Floods = 10, kStalledHttp2AttachesOfEach = 10;
constexpr size_t kEachStalledFloodBytes = 40'000'000;
// Over HTTP/2 each window has ten readers, so a flood that stays within each reader's bound is still some ten times,
// all together, what the readers may hold. Almost all that a flood costs is its terminal's work, which a thread
// sanitiser's build does far more slowly: it floods less there, and as much beyond that bound.
#ifdef ORVANE_SANITIZED
constexpr size_t kEachStalledHttp2FloodBytes = 12'000'000;
#else
constexpr size_t kEachStalledHttp2FloodBytes = kEachStalledFloodBytes;
#endif
static_assert(kStalledHttp2Floods * kStalledHttp2AttachesOfEach * kEachStalledHttp2FloodBytes >
              8 * kBacklogBudgetBytes);
// Readers that stopped reading on one supervised window: more than that process's readers may hold together, at the
// chunks that its queues hold at most.
constexpr int kStalledSupervisedReaders = 40;
// What a window keeps of its own flood, with or without readers: the lines of its screen's history.
constexpr size_t kFloodedScreenBytes = 8 * MiB;
// What a supervisor may add for a flood beside a stream that stopped reading: the screen's history and what the stream
// may fall behind before it reads from the file. A thread sanitiser shadows each byte that the flood touched.
#ifdef ORVANE_SANITIZED
constexpr size_t kSupervisorBehindAStalledStreamMayAddBytes = 1024 * MiB;
#else
constexpr size_t kSupervisorBehindAStalledStreamMayAddBytes = kFloodedScreenBytes + 8 * MiB;
#endif
#ifdef ORVANE_SANITIZED
// A thread sanitiser shadows each byte of the heap that was touched, and keeps the shadow resident once the byte is
// freed: what the floods leave behind there is mostly that shadow, some four fifths of what they added at their peak,
// so only that it stays within what they may add can show.
constexpr size_t kStalledFloodsMayAddBytes = 2048 * MiB, kLeftBehindBytes = 1024 * MiB,
                 kFloodsLeaveBehindBytes = kStalledFloodsMayAddBytes;
constexpr size_t kStalledChatReadersMayAddBytes = 4096 * MiB, kStalledChatSupervisorMayAddBytes = 2048 * MiB;
#else
// Windows that flooded and were killed leave some memory behind, beside what their readers held.
constexpr size_t kStalledFloodsMayAddBytes = 256 * MiB, kLeftBehindBytes = 48 * MiB, kFloodsLeaveBehindBytes = 96 * MiB;
constexpr size_t kStalledChatReadersMayAddBytes = 384 * MiB, kStalledChatSupervisorMayAddBytes = 256 * MiB;
#endif
// What supervisors of floods beside stalled readers may add together, and leave behind once the readers have gone. A
// sanitiser's allocator keeps what was freed in each process, so there the bound cannot show.
#ifdef ORVANE_SANITIZED
constexpr size_t supervisorsMayAdd(int windows) { return windows * 1024 * MiB; }
constexpr size_t supervisorsLeaveBehind(int windows) { return windows * 512 * MiB; }
#else
constexpr size_t supervisorsMayAdd(int) { return kStalledFloodsMayAddBytes; }
constexpr size_t supervisorsLeaveBehind(int) { return kLeftBehindBytes; }
#endif
// A chat log of large events, readers of it that stop reading and readers that read on.
constexpr int kBigChatEvents = 4, kStalledChatReaders = 30, kLiveChatReaders = 3, kLiveChatAttempts = 10;
constexpr size_t kBigChatEventBytes = 16'000'000;
// What the daemon may hold beyond what the messages in flight may hold together: its own, its threads' and the
// allocator's. A sanitiser's allocator keeps what was freed for a while, and pads every block, and a thread sanitiser
// shadows each byte that was touched.
#ifdef ORVANE_SANITIZED
constexpr size_t kBeyondTheBudgetBytes = 2048 * MiB;
#else
constexpr size_t kBeyondTheBudgetBytes = 64 * MiB;
#endif
// What HTTP/2 readers of a chat that stop reading, with windows wide open, may add: what the budget counts, the
// daemon's own being resident already, since each queues what it is sent a piece at a time rather than beside a copy
// of its message.
#ifdef ORVANE_SANITIZED
constexpr size_t kWideStalledReadersMayAddBytes = kBacklogBudgetBytes + kBeyondTheBudgetBytes;
#else
constexpr size_t kWideStalledReadersMayAddBytes = kBacklogBudgetBytes;
#endif
// The largest pastes sent at once. A sanitiser's build takes three, one after another, past a client's patience.
#ifdef ORVANE_SANITIZED
constexpr int kConcurrentPastes[] = {2};
#else
constexpr int kConcurrentPastes[] = {2, 3};
#endif
// Notes of 90 MiB sent at once, more than the budget holds together. A sanitiser's build takes in one as JSON in some
// half a minute alone.
#ifdef ORVANE_SANITIZED
constexpr int kInTurnBinaryNotes = 2, kInTurnJsonNotes = 1;
#else
constexpr int kInTurnBinaryNotes = 4, kInTurnJsonNotes = 3;
#endif
// One byte more than a message may hold.
constexpr size_t kOverCapBytes = 96 * MiB + 1;

// What a process has resident (VmRSS), or the most that it has had at once (VmHWM).
size_t statusBytes(pid_t pid, std::string_view field) {
  const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  for (const std::string_view line : Split(status, "\n")) {
    if (line.starts_with(field) && line.substr(field.size()).starts_with(':')) {
      return ParseInt<size_t>(Trim(line.substr(field.size() + 1, line.size() - field.size() - 4))).value() * KiB;
    }
  }
  throw Error("no {}", field);
}
size_t peakResidentBytes(pid_t pid) { return statusBytes(pid, "VmHWM"); }
// Starts the most over from what the process has now.
void resetPeak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }
// What was added since `before`. The system counts a process's pages in batches, so a peak read after a reset may come
// out a little below what was read at the reset.
size_t grown(size_t now, size_t before) { return now > before ? now - before : 0; }

// Whether the far end of a loopback connection has read all that was sent to it: its socket's receive queue is empty.
bool readByPeer(const Socket& socket) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &size) != 0)
    throw Error::System(errno, "getsockname");
  const std::string remote = fmt::format(":{:04X}", ntohs(local.sin_port));
  const std::string table = ReadFile("/proc/net/tcp");
  for (const std::string_view line : Split(table, "\n")) {
    // "sl local_address rem_address st tx_queue:rx_queue ..."
    std::vector<std::string_view> fields;
    for (const std::string_view field : Split(line, " ")) {
      if (!field.empty()) fields.push_back(field);
    }
    if (fields.size() > 4 && fields[2].ends_with(remote)) return fields[4].ends_with(":00000000");
  }
  return false;
}
size_t residentBytes(pid_t pid) { return statusBytes(pid, "VmRSS"); }

// 1 MiB of gzip that inflates to 1 GiB: members of 64 MiB each, one after another, packed as tightly as gzip can.
std::string gzipBomb(const TestDaemon& daemon) {
  const RunResult packed = RunCommand(Patiently(), {.argv = {"gzip", "-9", "-c"}, .env = daemon.env()},
                                      {.input = std::string(64 * MiB, '\0')});
  if (!packed.ok()) throw Error("gzip: {}", packed.err);
  const std::string& member = packed.out;
  std::string bomb;
  for (int i = 0; i < 16; ++i) bomb += member;
  return bomb;
}

// A client waits kCallPatience for one call and its answer: a sanitiser's build keeps one of the daemon's threads busy
// for some half a minute to take in the largest paste as JSON, alone, and longer on a busy machine.

std::string post(const TestDaemon& daemon, std::string_view path, http::Headers headers, std::string_view body) {
  const Context patiently = Timeout(kCallPatience);
  auto answer = http::Client().Do(patiently, {"POST", daemon.url() + std::string(path), std::move(headers), body});
  return fmt::format("{} {}", answer.status, ReadAll(patiently, answer));
}

class Limits : public testing::Test {
 protected:
  std::string address() const { return daemon_.url().substr(std::string_view("http://").size()); }

  // The largest messages need no more than the minimum rate for a body, however short its grace.
  TestDaemon daemon_{{.env = {"ORVANE_API_BODY_GRACE=300ms"}}};
};

TEST_F(Limits, AGzipBombIsRefusedBeforeItFillsMemory) {
  const std::string bomb = gzipBomb(daemon_);
  ASSERT_LT(bomb.size(), 2 * MiB);
  const http::Headers headers{{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}};
  const size_t before = peakResidentBytes(daemon_.pid());
  std::vector<std::string> answers(3);
  {
    std::vector<std::jthread> clients;
    for (std::string& answer : answers)
      clients.emplace_back([&] { answer = post(daemon_, kHandshake, headers, bomb); });
  }
  for (const std::string& answer : answers) {
    EXPECT_THAT(answer, StartsWith(R"(429 {"code":"resource_exhausted","message":")"));
  }
  const size_t peak = peakResidentBytes(daemon_.pid());
  fmt::print("three gzip bombs: resident {} MiB at most, {} MiB before\n", peak / MiB, before / MiB);
  EXPECT_LT(grown(peak, before), kBombsMayAddBytes);
  // What a bomb inflates into is counted before it is held, so that it holds none of it.
  EXPECT_LT(grown(peak, before), kBeyondTheBudgetBytes);
  EXPECT_NO_THROW(daemon_.Handshake());
}

TEST_F(Limits, AMessageOverTheCapIsRefusedInEveryProtocol) {
  const std::string payload(kOverCapBytes, '\0');
  EXPECT_THAT(post(daemon_, kHandshake, {{"Content-Type", "application/proto"}}, payload),
              StartsWith(R"(429 {"code":"resource_exhausted","message":"message of 100663297 bytes is larger)"));

  const std::string envelope = rpc::Envelope{0, payload}.Encode();
  const struct {
    const char* type;
    const char* answer;
  } cases[] = {
      {"application/connect+proto", R"({"error":{"code":"resource_exhausted","message":"message of 100663297 bytes)"},
      {"application/grpc", "grpc-status: 8"},
      {"application/grpc-web+proto", "grpc-status: 8\r\ngrpc-message: message of 100663297 bytes"},
  };
  for (const auto& c : cases) {
    const auto answer = http::Http2Post(Patiently(), address(), kAttach, {{"content-type", c.type}}, envelope);
    EXPECT_EQ(answer.status, 200) << c.type;
    std::string seen = answer.body.size() > 5 ? answer.body.substr(5) : "";
    for (const auto& [name, value] : answer.trailers) seen += fmt::format("{}: {}", name, value);
    EXPECT_THAT(seen, HasSubstr(c.answer)) << c.type;
  }
  EXPECT_NO_THROW(daemon_.Handshake());
}

// Two at once, too: the second waits for the share that the first gives back.
// Large calls that have taken all of the budget, here two that announced 64 MiB and stalled, never hold up a small one.
TEST_F(Limits, ASmallCallNeverWaitsForLargeOnes) {
  const std::string address(TrimPrefix(daemon_.url(), "http://"));
  std::vector<Socket> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(DialTcp(Patiently(), address));
    stalled.back().Write(Patiently(), fmt::format("POST /korvel.v0.SessionService/StageFiles HTTP/1.1\r\nHost: {}\r\n"
                                                  "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{{",
                                                  address, 64 * MiB - 1));
  }
  EXPECT_THAT(post(daemon_, kHandshake, {{"Content-Type", "application/json"}}, R"({"clientProtocol": 1})"),
              StartsWith("200 "));
}

// Three compressed pastes that the budget cannot hold at once, inflated a piece at a time: rather than each wait for
// what the others hold, one gives up and the others go through. What the daemon holds meanwhile stays near what the
// budget counts, what they inflate into among it.
TEST_F(Limits, CompressedPastesThatOutgrowTheBudgetTogetherDoNotAllFail) {
  const std::string window = daemon_.CreateWindow({"sleep", "600"});
  const std::string paste = fmt::format(R"({{"sessionId": "{}", "files": [{{"name": "a", "data": "{}"}}]}})", window,
                                        Base64(std::string(45 * MiB, 'p')));
  const RunResult packed = RunCommand(Patiently(), {.argv = {"gzip", "-c"}, .env = daemon_.env()}, {.input = paste});
  ASSERT_TRUE(packed.ok()) << packed.err;
  const http::Headers headers{{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  std::vector<std::string> answers(3);
  resetPeak(daemon_.pid());
  const size_t before = peakResidentBytes(daemon_.pid());
  {
    std::vector<std::jthread> clients;
    for (std::string& answer : answers) {
      clients.emplace_back(
          [&] { answer = post(daemon_, "/korvel.v0.SessionService/StageFiles", headers, packed.out); });
    }
  }
  const size_t peak = peakResidentBytes(daemon_.pid());
  fmt::print("three compressed pastes of 45 MiB: resident {} MiB at most, {} MiB before\n", peak / MiB, before / MiB);
  EXPECT_LT(peak, before + rpc::kMaxInFlightBytes + kBeyondTheBudgetBytes);
  int staged = 0;
  for (const std::string& answer : answers) {
    if (answer.starts_with("200 ")) {
      ++staged;
    } else {
      EXPECT_THAT(answer, StartsWith(R"(429 {"code":"resource_exhausted","message":"the messages in flight)"));
    }
  }
  EXPECT_GE(staged, 2);
}

// Two of the largest pastes go through together; of three, which the budget cannot hold at once, one may be refused
// as for now. What the daemon holds meanwhile stays near what the budget counts, protobuf's converter included.
TEST_F(Limits, TheLargestPastesStillGoThrough) {
  const std::string window = daemon_.CreateWindow({"sleep", "600"});
  const std::string file(32 * MiB, 'p');
  const std::string data = Base64(file);
  const std::string paste = fmt::format(R"({{"sessionId": "{}", "files": [{{"name": "a", "data": "{}"}},
      {{"name": "b", "data": "{}"}}]}})",
                                        window, data, data);
  ASSERT_GT(paste.size(), 85 * MiB);

  for (const int pastes : kConcurrentPastes) {
    resetPeak(daemon_.pid());
    const size_t before = peakResidentBytes(daemon_.pid());
    std::vector<std::string> answers(pastes);
    {
      std::vector<std::jthread> clients;
      for (std::string& answer : answers) {
        clients.emplace_back([&] {
          // One refused may find its connection closed while it still sends, on a slow machine.
          if (const auto error = Try([&] {
                answer = post(daemon_, "/korvel.v0.SessionService/StageFiles", {{"Content-Type", "application/json"}},
                              paste);
              })) {
            answer = "broken off: " + error->message();
          }
        });
      }
    }
    int refused = 0;
    for (const std::string& answer : answers) {
      if (pastes > 2 && !answer.starts_with("200 ") && ++refused == 1) {
        if (!answer.starts_with("broken off: ")) {
          EXPECT_THAT(answer, HasSubstr(R"(429 {"code":"resource_exhausted")"));
        }
        continue;
      }
      ASSERT_THAT(answer, StartsWith("200 ")) << answer.substr(0, 300);
      const auto staged = rpc::Proto<api::StageFilesResponse>(answer.substr(4));
      EXPECT_THAT(staged.skipped(), IsEmpty());
      ASSERT_THAT(staged.paths(), SizeIs(2));
      for (const std::string& path : staged.paths()) EXPECT_EQ(ReadFile(path), file);
    }
    const size_t peak = peakResidentBytes(daemon_.pid());
    fmt::print("{} pastes of 64 MiB as JSON, {} refused for now: resident {} MiB at most, {} MiB before\n", pastes,
               refused, peak / MiB, before / MiB);
    EXPECT_LT(peak, before + rpc::kMaxInFlightBytes + kBeyondTheBudgetBytes) << pastes << " pastes";
  }
}

// Large messages that the budget cannot hold at once, each of which fits alone, go in turn, binary and JSON among each
// other, rather than each take a part and refuse some: a note of 90 MiB, sent at once by several clients in each form.
// What the daemon holds meanwhile stays near what the budget counts.
TEST_F(Limits, LargeMessagesThatFitAloneWaitInTurn) {
  const std::string window = daemon_.CreateWindow({"sleep", "600"});
  api::SetSessionNoteRequest request;
  request.set_session_id(window);
  request.set_note(std::string(90 * MiB, 'n'));
  const std::string binary = request.SerializeAsString(), json = rpc::ToJson(request);
  request.Clear();
  std::vector<std::pair<const char*, const std::string*>> notes;
  for (int i = 0; i < kInTurnBinaryNotes; ++i) notes.emplace_back("application/proto", &binary);
  for (int i = 0; i < kInTurnJsonNotes; ++i) notes.emplace_back("application/json", &json);
  static_assert(kInTurnBinaryNotes * 90 * MiB > rpc::kMaxInFlightBytes / 2);

  resetPeak(daemon_.pid());
  const size_t before = peakResidentBytes(daemon_.pid());
  std::vector<std::string> answers(notes.size());
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < notes.size(); ++i) {
      clients.emplace_back([&, i] {
        const auto& [type, body] = notes[i];
        answers[i] = post(daemon_, "/korvel.v0.SessionService/SetSessionNote", {{"Content-Type", type}}, *body);
      });
    }
  }
  for (size_t i = 0; i < notes.size(); ++i) {
    EXPECT_THAT(answers[i], StartsWith("200 ")) << notes[i].first << ": " << answers[i].substr(0, 300);
  }
  const size_t peak = peakResidentBytes(daemon_.pid());
  fmt::print("{} notes of 90 MiB at once: resident {} MiB at most, {} MiB before\n", notes.size(), peak / MiB,
             before / MiB);
  EXPECT_LT(peak, before + rpc::kMaxInFlightBytes + kBeyondTheBudgetBytes);

  // The same as binary gRPC on one HTTP/2 connection, whose calls to one window also take effect in turn: none that
  // holds its part of the budget waits for one that has yet to take its own.
  resetPeak(daemon_.pid());
  const size_t before_http2 = peakResidentBytes(daemon_.pid());
  http::Http2TestClient client(DialTcp(Patiently(), address()));
  const std::string enveloped = rpc::Envelope{0, binary}.Encode();
  std::vector<int32_t> calls;
  for (int i = 0; i < kInTurnBinaryNotes; ++i) {
    calls.push_back(client.Post("/korvel.v0.SessionService/SetSessionNote",
                                {{"content-type", "application/grpc"}, {"te", "trailers"}}, enveloped));
  }
  client.Exchange(Patiently(),
                  [&] { return std::ranges::all_of(calls, [&](int32_t id) { return client.stream(id).closed; }); });
  for (const int32_t id : calls) {
    EXPECT_EQ(client.stream(id).trailers.Get("grpc-status"), "0")
        << "HTTP/2 stream " << id << ": " << client.stream(id).trailers.Get("grpc-message");
  }
  const size_t peak_http2 = peakResidentBytes(daemon_.pid());
  fmt::print("{} notes of 90 MiB at once on one HTTP/2 connection: resident {} MiB at most, {} MiB before\n",
             calls.size(), peak_http2 / MiB, before_http2 / MiB);
  EXPECT_LT(peak_http2, before_http2 + rpc::kMaxInFlightBytes + kBeyondTheBudgetBytes);
}

// Calls on one HTTP/2 connection act in the order that their requests came whole, and a later call that has its message
// waits for an earlier one that has yet to take in its own: here two notes of 90 MiB whose bodies have all but come,
// and then, whole, a note that comes compressed and has yet to be inflated. The budget cannot hold the three at once,
// and the later ones would hold their part until the first had acted: they give it up, refused for now if need be, and
// the first is never refused for want of the room that they hold.
TEST_F(Limits, AnEarlierCallIsNotRefusedForTheRoomThatLaterOnesWaitingForItHold) {
  const std::string window = daemon_.CreateWindow({"sleep", "600"});
  api::SetSessionNoteRequest request;
  request.set_session_id(window);
  request.set_note(std::string(90 * MiB, 'n'));
  const std::string binary = request.SerializeAsString();
  request.Clear();
  const std::string enveloped = rpc::Envelope{0, binary}.Encode();
  const std::string compressed = rpc::Envelope{rpc::Envelope::kCompressed, http::Gzip(binary)}.Encode();
  // The later two as they wait, and the first as it is inflated and decoded beside them.
  static_assert(2 * 90 * MiB + 2 * 90 * MiB > rpc::kMaxInFlightBytes);
  const std::string path = "/korvel.v0.SessionService/SetSessionNote";
  http::Http2TestClient client(DialTcp(Patiently(), address()));
  const http::Headers grpc{{"content-type", "application/grpc"}, {"te", "trailers"}};
  const std::string_view most = std::string_view(enveloped).substr(0, enveloped.size() - 1),
                         last = std::string_view(enveloped).substr(enveloped.size() - 1);
  const int32_t later[] = {client.Begin(path, grpc, std::string(most)), client.Begin(path, grpc, std::string(most))};
  // As far as the daemon takes them in now.
  Try([&] { client.Exchange(Timeout(3s), [] { return false; }); });
  const int32_t first = client.Post(
      path, {{"content-type", "application/grpc"}, {"te", "trailers"}, {"grpc-encoding", "gzip"}}, compressed);
  Try([&] { client.Exchange(Timeout(300ms), [] { return false; }); });
  for (const int32_t id : later) client.End(id, last);
  client.Exchange(Patiently(), [&] {
    return client.stream(first).closed &&
           std::ranges::all_of(later, [&](int32_t id) { return client.stream(id).closed; });
  });
  EXPECT_EQ(client.stream(first).trailers.Get("grpc-status"), "0") << client.stream(first).trailers.Get("grpc-message");
  for (const int32_t id : later) {
    const http::Headers& trailers = client.stream(id).trailers;
    if (trailers.Get("grpc-status") == "0") continue;
    EXPECT_EQ(trailers.Get("grpc-status"), "8") << trailers.Get("grpc-message");
    EXPECT_THAT(trailers.Get("grpc-message"), HasSubstr("try again"));
  }
}

// Bodies that are announced and never sent hold nothing of the budget, however large they say they are: the largest
// pastes go through beside them.
TEST(LimitsOfBodies, AnnouncedButUnsentBodiesHoldNothing) {
  // Long enough that the announced bodies outlast the pastes' wait for the budget.
  TestDaemon daemon({.env = {"ORVANE_API_BODY_GRACE=10m"}});
  const std::string address(TrimPrefix(daemon.url(), "http://"));
  const std::string window = daemon.CreateWindow({"sleep", "600"});
  std::vector<Socket> announced;
  for (int i = 0; i < 4; ++i) {
    announced.push_back(DialTcp(Patiently(), address));
    announced.back().Write(Patiently(), fmt::format("POST /korvel.v0.SessionService/StageFiles HTTP/1.1\r\nHost: {}\r\n"
                                                    "Content-Type: application/proto\r\nContent-Length: {}\r\n\r\n\n",
                                                    address, 96 * MiB));
  }
  // Their heads have been read, and their handlers wait for the bodies.
  ASSERT_TRUE(Eventually([&] { return std::ranges::all_of(announced, readByPeer); }));

  api::StageFilesRequest request;
  request.set_session_id(window);
  for (const char* name : {"a", "b"}) {
    api::StagedFile& file = *request.add_files();
    file.set_name(name);
    file.set_data(std::string(32 * MiB, *name));
  }
  const std::string binary = request.SerializeAsString(), json = rpc::ToJson(request);
  const struct {
    const char* type;
    const std::string& body;
  } pastes[] = {{"application/proto", binary}, {"application/json", json}};
  std::vector<std::string> answers(std::size(pastes));
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < std::size(pastes); ++i) {
      clients.emplace_back([&, i] {
        answers[i] =
            post(daemon, "/korvel.v0.SessionService/StageFiles", {{"Content-Type", pastes[i].type}}, pastes[i].body);
      });
    }
  }
  for (size_t i = 0; i < std::size(pastes); ++i) {
    EXPECT_THAT(answers[i], StartsWith("200 ")) << pastes[i].type << ": " << answers[i].substr(0, 300);
  }
}

// A message of many elements that are nothing on the wire would hold gigabytes once decoded: it is refused before it
// is, in binary, in JSON and compressed, and the daemon holds little meanwhile. The largest input still goes through.
TEST_F(Limits, AMessageThatWouldHoldTooMuchOnceDecodedIsRefused) {
  const std::string window = daemon_.CreateWindow({"sh", "-c", "stty raw -echo; cat >/dev/null"});
  const auto gzip = [&](const std::string& body) {
    const RunResult packed =
        RunCommand(Patiently(), {.argv = {"gzip", "-1", "-c"}, .env = daemon_.env()}, {.input = body});
    if (!packed.ok()) throw Error("gzip: {}", packed.err);
    return packed.out;
  };
  // Each form of a request to `method`, and what each is answered.
  const auto each_form = [&](std::string_view method, const std::string& binary, const std::string& json) {
    const struct {
      const char* type;
      const char* encoding;
      std::string body;
    } forms[] = {
        {"application/proto", "identity", binary},
        {"application/json", "identity", json},
        {"application/json", "gzip", gzip(json)},
    };
    std::vector<std::string> answers;
    for (const auto& form : forms) {
      answers.push_back(
          form.type + std::string(" ") + form.encoding + ": " +
          post(daemon_, method, {{"Content-Type", form.type}, {"Content-Encoding", form.encoding}}, form.body)
              .substr(0, 300));
    }
    return answers;
  };

  std::string binary = fmt::format("\x0a{:c}{}", static_cast<char>(window.size()), window);
  for (size_t i = 0; i < 4'000'000; ++i) binary += std::string_view("\x12\x00", 2);
  std::string json = fmt::format(R"({{"sessionId": "{}", "files": [{{}})", window);
  for (size_t i = 0; i < 3'000'000; ++i) json += ",{}";
  json += "]}";
  // A field in another wire type than its own is kept as an unknown one, some 16 bytes and its array's room each.
  api::SendInputRequest header;
  header.set_session_id(window);
  std::string unknown = header.SerializeAsString();
  for (size_t i = 0; i < 15'000'000; ++i) unknown += std::string_view("\x25\x01\x00\x00\x00", 5);
  resetPeak(daemon_.pid());
  const size_t before = peakResidentBytes(daemon_.pid());
  for (const std::string& answer : each_form("/korvel.v0.SessionService/StageFiles", binary, json)) {
    EXPECT_THAT(answer, HasSubstr(R"(: 429 {"code":"resource_exhausted","message":"message of )"));
    EXPECT_THAT(answer, HasSubstr("once decoded, is larger than the limit of 100 MiB"));
  }
  const std::string answer =
      post(daemon_, "/korvel.v0.SessionService/SendInput", {{"Content-Type", "application/proto"}}, unknown);
  EXPECT_THAT(answer, StartsWith(R"(429 {"code":"resource_exhausted","message":"message of )"));
  EXPECT_THAT(answer, HasSubstr("once decoded, is larger than the limit of 100 MiB"));
  const size_t peak = peakResidentBytes(daemon_.pid());
  fmt::print("messages of 3-4 million empty elements: resident {} MiB at most, {} MiB before\n", peak / MiB,
             before / MiB);
  EXPECT_LT(peak, before + rpc::kMaxInFlightBytes + kBeyondTheBudgetBytes);

  // Input as large as a message may carry.
  api::SendInputRequest input;
  input.set_session_id(window);
  input.set_data(std::string(90 * MiB, 'i'));
  for (const std::string& answer :
       each_form("/korvel.v0.SessionService/SendInput", input.SerializeAsString(), rpc::ToJson(input))) {
    EXPECT_THAT(answer, HasSubstr(": 200 "));
  }
}

// A long text, escapes and all, is taken in JSON as in binary, here a note of 90 MiB alone on an idle daemon; and a
// message that could not fit in the budget even alone is told that it is too large, never to try again.
TEST_F(Limits, ALongTextIsTakenInJsonAsInBinary) {
  const std::string window = daemon_.CreateWindow({"sleep", "600"});
  std::string note;
  while (note.size() < 90 * MiB) note += "a line of the note, \"quoted\", with a tab\there, é and € — and its end\n";
  api::SetSessionNoteRequest request;
  request.set_session_id(window);
  request.set_note(note);
  const std::string binary = request.SerializeAsString(), json = rpc::ToJson(request);
  ASSERT_GT(json.size(), 92 * MiB);
  request.Clear();
  for (const auto& [type, body] : {std::pair{"application/proto", &binary}, std::pair{"application/json", &json}}) {
    daemon_.sessions().SetSessionNote(
        Patiently(), Proto<api::SetSessionNoteRequest>(fmt::format(R"({{"sessionId": "{}"}})", window)));
    EXPECT_THAT(post(daemon_, "/korvel.v0.SessionService/SetSessionNote", {{"Content-Type", type}}, *body),
                StartsWith("200 "))
        << type;
    const std::string kept = daemon_.Window(window).note();
    EXPECT_FALSE(kept.empty()) << type;
    EXPECT_TRUE(note.starts_with(kept)) << type;
  }

  // Many values too short to be taken apart, which protobuf's converter would hold some four times over.
  std::string paths = fmt::format(R"({{"sessionId": "{}", "localPaths": [)", window);
  while (paths.size() < 115 * MiB) paths += fmt::format(R"("/{}",)", std::string(1000, 'p'));
  paths += R"("/p"]})";
  const std::string answer =
      post(daemon_, "/korvel.v0.SessionService/StageFiles", {{"Content-Type", "application/json"}}, paths);
  EXPECT_THAT(answer, StartsWith(R"(429 {"code":"resource_exhausted","message":"message would hold about )"));
  EXPECT_THAT(answer, HasSubstr("more than the 320 MiB that the messages in flight may hold together"));
  EXPECT_THAT(answer, Not(HasSubstr("try again")));
}

// A request is taken or refused alike in JSON and in binary, by what its binary form holds, to the byte, however its
// text is written: a note at the limit and one byte beyond it, and a note whose JSON spells every letter as an escape,
// six times as long as what it says.
TEST_F(Limits, ARequestIsTakenOrRefusedAlikeInJsonAndInBinary) {
  const std::string window = daemon_.CreateWindow({"sleep", "600"});
  api::SetSessionNoteRequest request;
  request.set_session_id(window);
  request.set_note(std::string(90 * MiB, 'n'));
  const size_t framing = request.ByteSizeLong() - request.note().size();
  std::string escaped = fmt::format(R"({{"sessionId": "{}", "note": ")", window);
  for (size_t letter = 0; letter < 20 * MiB; ++letter) escaped += "\\u0061";
  escaped += R"("})";
  ASSERT_GT(escaped.size(), 120 * MiB);
  const struct {
    size_t binary_bytes;
    const char* answer;
  } cases[] = {{rpc::kMaxMessageBytes, "200 "}, {kOverCapBytes, "429 "}, {20 * MiB + framing, "200 "}};
  for (const auto& c : cases) {
    request.set_note(std::string(c.binary_bytes - framing, 'n'));
    ASSERT_EQ(request.ByteSizeLong(), c.binary_bytes);
    const std::string binary = request.SerializeAsString();
    const std::string json = c.binary_bytes == 20 * MiB + framing ? escaped : rpc::ToJson(request);
    for (const auto& [type, body] : {std::pair{"application/proto", &binary}, std::pair{"application/json", &json}}) {
      const std::string answer =
          post(daemon_, "/korvel.v0.SessionService/SetSessionNote", {{"Content-Type", type}}, *body);
      EXPECT_THAT(answer, StartsWith(c.answer)) << c.binary_bytes << ' ' << type;
      if (*c.answer == '4') {
        EXPECT_THAT(answer, HasSubstr("is larger than the limit of 96 MiB")) << type;
      }
    }
  }
}

// Text that is not UTF-8 is refused at any length and in either encoding, and leaves the note as it was: a long value
// is read apart from the rest of its JSON, which must not make it any less strict.
TEST_F(Limits, TextThatIsNotUtf8IsRefusedHoweverLong) {
  const std::string window = daemon_.CreateWindow({"sleep", "600"});
  daemon_.sessions().SetSessionNote(
      Patiently(), Proto<api::SetSessionNoteRequest>(fmt::format(R"({{"sessionId": "{}", "note": "kept"}})", window)));
  for (const size_t length : {size_t{10}, rpc::kLiftedValueBytes + 1}) {
    for (const std::string_view wrong : {"\xab", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
      const std::string note = std::string(length, 'n') + std::string(wrong);
      api::SetSessionNoteRequest request;
      request.set_session_id(window);
      request.set_note(note);
      const std::string json = fmt::format(R"({{"sessionId": "{}", "note": "{}"}})", window, note);
      for (const auto& [type, body] :
           {std::pair{"application/proto", request.SerializeAsString()}, std::pair{"application/json", json}}) {
        EXPECT_THAT(post(daemon_, "/korvel.v0.SessionService/SetSessionNote", {{"Content-Type", type}}, body),
                    StartsWith(R"(400 {"code":"invalid_argument")"))
            << type << ", " << length << " bytes";
      }
    }
  }
  EXPECT_TRUE(daemon_.Window(window).note() == "kept") << daemon_.Window(window).note().size() << " bytes";
}

// A file's large data in JSON lands in that file, however the keys around it are spelled: a key with an escape names
// the same field as its plain spelling, and the last of the two is what is read.
TEST_F(Limits, AJsonPasteStagesEachFileWithItsOwnData) {
  const std::string window = daemon_.CreateWindow({"sleep", "600"});
  const std::string large(256 * KiB, 'L');
  const struct {
    std::string body;
    std::vector<std::string> files;  // what each staged file holds, in order
  } cases[] = {
      {fmt::format(R"({{"sessionId": "{}", "f\u0069les": [{{"name": "a", "data": "c21hbGw="}}],
                      "files": [{{"name": "b", "data": "{}"}}]}})",
                   window, Base64(large)),
       {"small", large}},
      {fmt::format(R"({{"sessionId": "{}", "files": [{{"name": "c", "data": "{}", "d\u0061ta": "c21hbGw="}}]}})",
                   window, Base64(large)),
       {"small"}},
  };
  for (const auto& c : cases) {
    const std::string answer =
        post(daemon_, "/korvel.v0.SessionService/StageFiles", {{"Content-Type", "application/json"}}, c.body);
    ASSERT_THAT(answer, StartsWith("200 ")) << answer.substr(0, 300);
    const auto staged = rpc::Proto<api::StageFilesResponse>(answer.substr(4));
    ASSERT_EQ(staged.paths_size(), static_cast<int>(c.files.size())) << answer.substr(0, 300);
    for (int i = 0; i < staged.paths_size(); ++i) {
      const std::string staged_file = ReadFile(staged.paths(i));
      EXPECT_TRUE(staged_file == c.files[i]) << staged.paths(i) << " holds " << staged_file.size() << " bytes";
    }
  }
}

// Three files of 30 MiB, of which a paste stages 64 MiB: two are staged and the third is skipped, in JSON as in binary,
// compressed or not, on either version of the protocol. The size of the encoding never decides, and neither does
// another client's body of 90 MiB, which holds no more of the budget than it holds.
TEST_F(Limits, EveryEncodingOfTheLargestPasteStagesWhatTheBinaryOneStages) {
  const std::string window = daemon_.CreateWindow({"sleep", "600"});
  Socket holder = DialTcp(Patiently(), address());
  holder.Write(Patiently(), fmt::format("POST /korvel.v0.SessionService/StageFiles HTTP/1.1\r\nHost: {}\r\n"
                                        "Content-Type: application/proto\r\nContent-Length: {}\r\n\r\n{}",
                                        address(), 90 * MiB, std::string(90 * MiB - 1, '\0')));
  api::StageFilesRequest request;
  request.set_session_id(window);
  for (const char* name : {"a", "b", "c"}) {
    api::StagedFile& file = *request.add_files();
    file.set_name(name);
    file.set_data(std::string(30 * MiB, *name));
  }
  const std::string binary = request.SerializeAsString(), json = rpc::ToJson(request);
  ASSERT_GT(json.size(), 120 * MiB);
  const RunResult packed =
      RunCommand(Patiently(), {.argv = {"gzip", "-1", "-c"}, .env = daemon_.env()}, {.input = json});
  ASSERT_TRUE(packed.ok()) << packed.err;
  request.Clear();

  const auto staged = [](std::string_view body, bool json) {
    api::StageFilesResponse response;
    json ? rpc::FromJson(body, response) : rpc::FromBinary(body, response);
    return fmt::format("{} staged, {} skipped", response.paths_size(), response.skipped_size());
  };
  const std::string wanted = "2 staged, 1 skipped";
  const std::string path = "/korvel.v0.SessionService/StageFiles";
  const struct {
    const char* type;
    const char* encoding;
    const std::string& body;
  } unary[] = {
      {"application/json", "identity", json},
      {"application/proto", "identity", binary},
      {"application/json", "gzip", packed.out},
  };
  for (const auto& c : unary) {
    const std::string answer =
        post(daemon_, path, {{"Content-Type", c.type}, {"Content-Encoding", c.encoding}}, c.body);
    ASSERT_THAT(answer, StartsWith("200 ")) << c.type << " " << c.encoding << ": " << answer.substr(0, 300);
    // A compressed request is answered compressed.
    const bool gzipped = c.encoding == std::string_view("gzip");
    const std::string body = gzipped ? http::Gunzip(answer.substr(4), MiB) : answer.substr(4);
    EXPECT_EQ(staged(body, c.type == std::string_view("application/json")), wanted) << c.type << " " << c.encoding;
  }
  const auto answer = http::Http2Post(Timeout(kCallPatience), address(), path,
                                      {{"content-type", "application/grpc+json"}}, rpc::Envelope{0, json}.Encode());
  ASSERT_EQ(answer.status, 200);
  ASSERT_GT(answer.body.size(), 5u);
  EXPECT_EQ(staged(answer.body.substr(5), true), wanted);
}

// A streaming call over a bare HTTP/1.1 socket that takes in little, and reads only when told.
class BareStream {
 public:
  BareStream(const std::string& address, std::string_view path, const google::protobuf::Message& request)
      : connection_(dial(address)), answer_(connection_, http::MessageReader::Kind::kResponse) {
    const std::string body = rpc::Envelope{0, request.SerializeAsString()}.Encode();
    connection_.Write(Patiently(),
                      fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/connect+proto\r\n"
                                  "Content-Length: {}\r\n\r\n{}",
                                  path, address, body.size(), body));
  }

  // Whether any of the answer has come, read or not.
  bool Begun() { return Waiting() > 0; }
  // How much of the answer has come and is not read yet.
  size_t Waiting() {
    int waiting = 0;
    return ::ioctl(connection_.socket().fd(), FIONREAD, &waiting) == 0 ? static_cast<size_t>(waiting) : 0;
  }

  // The next message, until the stream's end.
  std::optional<rpc::Envelope> Next() {
    if (!head_read_) {
      EXPECT_EQ(answer_.ReadHead(Patiently()).status, 200);
      head_read_ = true;
    }
    return rpc::Envelope::Read(Patiently(), answer_);
  }

 private:
  static Socket dial(const std::string& address) {
    Socket socket = DialTcp(Patiently(), address);
    const int buffer_bytes = 64 * KiB;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes) != 0) {
      throw Error::System(errno, "SO_RCVBUF");
    }
    return socket;
  }

  http::Connection connection_;
  http::MessageReader answer_;
  bool head_read_ = false;
};

// An AttachSession that reads its window's output, chunk by chunk, each where the last one ended.
class BareAttach : public BareStream {
 public:
  BareAttach(const std::string& address, const std::string& id)
      : BareStream(address, kAttach, [&] {
          api::AttachSessionRequest request;
          request.set_session_id(id);
          return request;
        }()) {}

  // False at the stream's end, which `last` then holds.
  bool Next() {
    if (!(last = BareStream::Next()) || last->flags != 0) return false;
    api::OutputChunk chunk;
    rpc::FromBinary(last->payload, chunk);
    EXPECT_EQ(chunk.offset(), received);
    received += chunk.data().size();
    return true;
  }

  size_t received = 0;
  std::optional<rpc::Envelope> last;
};

// A window that says "ready", floods once it reads a line, then waits for another.
std::string createFlood(TestDaemon& daemon, size_t bytes, const std::string& done) {
  return daemon.CreateWindow(
      {"sh", "-c",
       fmt::format("stty raw -echo; echo ready; read start; yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c {}; "
                   "touch {}; read end",
                   bytes, done)});
}

// Starts the floods of windows made by createFlood, each named by its place, and waits for their ends.
bool flood(TestDaemon& daemon, const Strings& ids) {
  for (const std::string& id : ids) daemon.Type(id, "\n");
  for (size_t i = 0; i < ids.size(); ++i) {
    const Path done = daemon.home() / fmt::format("flooded-{}", i);
    if (!PollUntil(Timeout(kPatience * 6), 5ms, [&] { return Exists(done); })) return false;
  }
  return true;
}

// A client that attaches and stops reading is dropped well before the window's flood could fill memory, however large
// the pieces that a flood comes in.
TEST_F(Limits, AnAttachThatStopsReadingHoldsLittleOfAFlood) {
  const std::string id = createFlood(daemon_, kStalledFloodBytes, "flooded");
  BareAttach attach(address(), id);
  ASSERT_TRUE(attach.Next());  // "ready": the stream follows the window now

  const size_t before = peakResidentBytes(daemon_.pid());
  daemon_.Type(id, "\n");
  // A thread sanitiser's build takes some 20 s for its flood on a quiet machine.
  ASSERT_TRUE(PollUntil(Timeout(kPatience * 6), 5ms, [&] { return Exists(daemon_.home() / "flooded"); }));
  const size_t peak = peakResidentBytes(daemon_.pid());
  fmt::print("a flood of {} MB beside a stalled attach: resident {} MiB at most, {} MiB before\n",
             kStalledFloodBytes / 1'000'000, peak / MiB, before / MiB);
  EXPECT_LT(grown(peak, before), kStalledFloodMayAddBytes);

  while (attach.Next()) continue;
  ASSERT_TRUE(attach.last) << "the stream was cut off";
  EXPECT_EQ(attach.last->flags, rpc::Envelope::kEndOfStream);
  EXPECT_THAT(attach.last->payload, HasSubstr("resource_exhausted"));
  EXPECT_LT(attach.received, kStalledFloodBytes);
}

// Many windows that flood, each beside an attach that stopped reading, hold together no more than what all readers of
// the process may hold, though each reader's queue is within its own bound; and once the windows and the readers are
// gone, so is what they held.
TEST_F(Limits, StalledAttachesOfManyFloodsHoldLittleTogether) {
  Strings ids;
  std::vector<std::unique_ptr<BareAttach>> attaches;
  for (int i = 0; i < kStalledFloods; ++i) {
    ids.push_back(createFlood(daemon_, kEachStalledFloodBytes, fmt::format("flooded-{}", i)));
    attaches.push_back(std::make_unique<BareAttach>(address(), ids.back()));
    ASSERT_TRUE(attaches.back()->Next());
  }
  const size_t before = residentBytes(daemon_.pid());
  ASSERT_TRUE(flood(daemon_, ids));
  const size_t peak = peakResidentBytes(daemon_.pid());
  for (const std::string& id : ids) daemon_.Kill(id, SIGKILL);
  const size_t killed = residentBytes(daemon_.pid());
  fmt::print(
      "{} floods of {} MB beside stalled attaches: resident {} MiB at most, {} MiB once they were killed, "
      "{} MiB before\n",
      kStalledFloods, kEachStalledFloodBytes / 1'000'000, peak / MiB, killed / MiB, before / MiB);
  EXPECT_LT(grown(peak, before), kStalledFloodsMayAddBytes);
  EXPECT_LT(killed - before, kStalledFloodsMayAddBytes);

  // The readers furthest behind were dropped, and hear why once they read on.
  int dropped = 0;
  for (const auto& attach : attaches) {
    while (attach->Next()) continue;
    ASSERT_TRUE(attach->last) << "the stream was cut off";
    dropped += Contains(attach->last->payload, "resource_exhausted");
  }
  EXPECT_GE(dropped, kStalledFloods / 2);
  attaches.clear();
  size_t after = 0;
  EXPECT_TRUE(Eventually([&] { return (after = residentBytes(daemon_.pid())) < before + kFloodsLeaveBehindBytes; }))
      << after / MiB << " MiB resident, " << before / MiB << " MiB before";
}

// The same over HTTP/2: many streams on each window, of one connection that stops reading.
TEST_F(Limits, StalledHttp2AttachesOfManyFloodsHoldLittleTogether) {
  Strings ids;
  std::vector<int32_t> streams;
  auto client = std::make_unique<http::Http2TestClient>(DialTcp(Patiently(), address()));
  for (int i = 0; i < kStalledHttp2Floods; ++i) {
    ids.push_back(createFlood(daemon_, kEachStalledHttp2FloodBytes, fmt::format("flooded-{}", i)));
    api::AttachSessionRequest request;
    request.set_session_id(ids.back());
    for (int j = 0; j < kStalledHttp2AttachesOfEach; ++j) {
      streams.push_back(client->Post(std::string(kAttach), "application/connect+proto",
                                     rpc::Envelope{0, request.SerializeAsString()}.Encode()));
    }
  }
  // Each says "ready": the streams follow their windows now. A hundred streams take a thread sanitiser's build a while.
  client->Exchange(Timeout(kPatience * 6), [&] {
    return std::ranges::all_of(
        streams, [&](int32_t id) { return !client->stream(id).body.empty() || client->stream(id).closed; });
  });
  for (const int32_t id : streams) {
    const auto& stream = client->stream(id);
    EXPECT_FALSE(stream.body.empty()) << "stream " << id << ": status " << stream.status << ", closed " << stream.closed
                                      << ", error " << stream.error;
  }
  ASSERT_FALSE(HasFailure());
  const size_t before = residentBytes(daemon_.pid());
  ASSERT_TRUE(flood(daemon_, ids));
  const size_t peak = peakResidentBytes(daemon_.pid());
  fmt::print("{} floods of {} MB beside {} stalled HTTP/2 attaches: resident {} MiB at most, {} MiB before\n",
             kStalledHttp2Floods, kEachStalledHttp2FloodBytes / 1'000'000, streams.size(), peak / MiB, before / MiB);
  EXPECT_LT(grown(peak, before), kStalledFloodsMayAddBytes);
  for (const std::string& id : ids) daemon_.Kill(id, SIGKILL);
  client.reset();
  size_t after = 0;
  EXPECT_TRUE(Eventually([&] { return (after = residentBytes(daemon_.pid())) < before + kFloodsLeaveBehindBytes; }))
      << after / MiB << " MiB resident, " << before / MiB << " MiB before";
}

// Windows that flood beside readers that keep up, and are then killed: once they are gone, what their screens held goes
// back to the system within a few seconds, not at the next hand-back of every minute. Each floods a few hundred KB a
// second, too little for what its readers give back to bring the hand-back sooner, and as many lines as a screen's
// history keeps.
TEST_F(Limits, FloodingWindowsThatWereKilledLeaveLittleBehind) {
  constexpr int kWindows = 20, kPieces = 60;
  const size_t before = residentBytes(daemon_.pid());
  Strings ids;
  std::vector<std::unique_ptr<BareAttach>> attaches;
  for (int i = 0; i < kWindows; ++i) {
    ids.push_back(daemon_.CreateWindow(
        {"sh", "-c",
         fmt::format("stty raw -echo; echo ready; read start; i=0; while [ $i -lt {} ]; do head -c 48000 /dev/urandom "
                     "| base64; sleep 0.1; i=$((i + 1)); done; touch flooded-{}; read end",
                     kPieces, i)}));
    attaches.push_back(std::make_unique<BareAttach>(address(), ids.back()));
    ASSERT_TRUE(attaches.back()->Next());  // "ready"
  }
  {
    std::vector<std::jthread> readers;
    for (const auto& attach : attaches) {
      readers.emplace_back([&attach] {
        while (attach->Next()) continue;
      });
    }
    ASSERT_TRUE(flood(daemon_, ids));
    const size_t flooded = residentBytes(daemon_.pid());
    for (const std::string& id : ids) daemon_.Kill(id, SIGKILL);
    fmt::print("{} windows that flooded {} MB each beside readers: {} MiB resident, {} MiB before\n", kWindows,
               kPieces * 64'800 / 1'000'000, flooded / MiB, before / MiB);
  }
  for (const auto& attach : attaches) EXPECT_GT(attach->received, kPieces * 64'800u);
  attaches.clear();
  size_t after = 0;
  EXPECT_TRUE(PollUntil(Timeout(10s), 100ms,
                        [&] { return (after = residentBytes(daemon_.pid())) < before + kLeftBehindBytes; }))
      << after / MiB << " MiB resident once the windows were killed, " << before / MiB << " MiB before";
  fmt::print("once they were killed: {} MiB resident\n", after / MiB);
}

// A window in a process of its own queues its readers' output there: many readers that stopped reading on a flooding
// supervised window hold no more there than what all readers of that process may hold, the daemon holds little for
// them, and both give it back once the readers have gone.
TEST(SupervisedLimits, StalledAttachesOfSupervisedFloodsHoldLittle) {
  TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  const std::string address(TrimPrefix(daemon.url(), "http://"));
  // Many readers of one window, and one reader of each of many windows.
  const struct { int windows, readers; } cases[] = {{1, kStalledSupervisedReaders}, {kStalledFloods, 1}};
  for (const auto& c : cases) {
    Strings ids;
    std::vector<pid_t> supervisors;
    std::vector<std::unique_ptr<BareAttach>> attaches;
    for (int i = 0; i < c.windows; ++i) {
      const Path pid = daemon.home() / fmt::format("supervisor-{}", ids.size());
      ids.push_back(daemon.CreateWindow(
          {"sh", "-c",
           fmt::format("echo $PPID >{}; stty raw -echo; echo ready; read start; "
                       "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c {}; touch {}.flooded; read end",
                       pid, kEachStalledFloodBytes, pid)}));
      for (int j = 0; j < c.readers; ++j) {
        attaches.push_back(std::make_unique<BareAttach>(address, ids.back()));
        ASSERT_TRUE(attaches.back()->Next());  // "ready"
      }
      supervisors.push_back(ParseInt<pid_t>(Trim(ReadFile(pid))).value());
    }
    const auto total = [&](auto measure) {
      size_t sum = 0;
      for (const pid_t supervisor : supervisors) sum += measure(supervisor);
      return sum;
    };
    for (const pid_t supervisor : supervisors) resetPeak(supervisor);
    resetPeak(daemon.pid());
    const size_t idle = total(peakResidentBytes), daemon_before = peakResidentBytes(daemon.pid());
    for (const std::string& id : ids) daemon.Type(id, "\n");
    for (size_t i = 0; i < ids.size(); ++i) {
      const Path flooded = daemon.home() / fmt::format("supervisor-{}.flooded", i);
      ASSERT_TRUE(PollUntil(Timeout(kPatience * 6), 5ms, [&] { return Exists(flooded); }));
    }
    const size_t peak = total(peakResidentBytes), daemon_peak = peakResidentBytes(daemon.pid());
    fmt::print(
        "{} supervised floods of {} MB, each beside {} stalled attaches: the supervisors resident {} MiB at most "
        "together, {} MiB idle; the daemon {} MiB at most, {} MiB before\n",
        c.windows, kEachStalledFloodBytes / 1'000'000, c.readers, peak / MiB, idle / MiB, daemon_peak / MiB,
        daemon_before / MiB);
    EXPECT_LT(grown(peak, idle), supervisorsMayAdd(c.windows)) << c.windows << " windows";
    EXPECT_LT(grown(daemon_peak, daemon_before), kStalledFloodsMayAddBytes) << c.windows << " windows";

    attaches.clear();
    size_t after = 0, daemon_after = 0;
    EXPECT_TRUE(Eventually([&] {
      after = total(residentBytes);
      daemon_after = residentBytes(daemon.pid());
      return after < idle + supervisorsLeaveBehind(c.windows) + c.windows * kFloodedScreenBytes &&
             daemon_after < daemon_before + kLeftBehindBytes;
    })) << "the supervisors "
        << after / MiB << " MiB resident, " << idle / MiB << " MiB idle; the daemon " << daemon_after / MiB << " MiB, "
        << daemon_before / MiB << " MiB before";
    for (const std::string& id : ids) daemon.Kill(id, SIGKILL);
  }
}

// The daemon reads a supervised window's output as it comes and queues it under its own bounds; when it falls behind,
// as its threads do on a busy machine, the supervisor holds little for it, and reads on from the file what it missed,
// so that the stream loses nothing. A connection to the supervisor that stops reading in a flood stands for such a
// daemon.
TEST(SupervisedLimits, ASupervisorHoldsLittleForADaemonThatFallsBehind) {
  TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  const Path pid = daemon.home() / "supervisor";
  const std::string id =
      daemon.CreateWindow({"sh", "-c",
                           fmt::format("echo $PPID >{}; stty raw -echo; echo ready; read start; "
                                       "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c {}; touch {}.flooded",
                                       pid, kEachStalledFloodBytes, pid)});
  Socket stream = DialUnix(Patiently(), session::CtlSocketPath(daemon.data_dir(), id));
  stream.Write(Patiently(), session::EncodeFrame(session::MsgType::kAttach, session::BigEndian<uint64_t>(0)));
  session::FrameReader frames(stream);
  std::string received;
  bool exited = false;
  // False at the end of the stream.
  const auto readFrame = [&] {
    auto frame = frames.Read(Timeout(kPatience));
    exited = frame && frame->type == session::MsgType::kExited;
    if (!frame || exited) return false;
    EXPECT_EQ(frame->type, session::MsgType::kChunk);
    EXPECT_EQ(frame->Take<uint64_t>(), received.size()) << "a gap or an overlap";
    frame->Take<uint8_t>();  // whether it is replayed
    received += frame->payload;
    return true;
  };
  while (!Contains(received, "ready") && readFrame()) continue;
  ASSERT_THAT(received, HasSubstr("ready"));
  const pid_t supervisor = ParseInt<pid_t>(Trim(ReadFile(pid))).value();

  resetPeak(supervisor);
  const size_t idle = peakResidentBytes(supervisor);
  daemon.Type(id, "\n");
  ASSERT_TRUE(PollUntil(Timeout(kPatience * 6), 5ms, [&] { return Exists(daemon.home() / "supervisor.flooded"); }));
  const size_t peak = peakResidentBytes(supervisor);
  fmt::print(
      "a supervised flood of {} MB beside a stream that stopped reading: the supervisor resident {} MiB at "
      "most, {} MiB idle\n",
      kEachStalledFloodBytes / 1'000'000, peak / MiB, idle / MiB);
  EXPECT_LT(grown(peak, idle), kSupervisorBehindAStalledStreamMayAddBytes);

  while (readFrame()) continue;
  EXPECT_TRUE(exited) << "the stream was cut off at " << received.size();
  EXPECT_GT(received.size(), kEachStalledFloodBytes);
  EXPECT_TRUE(received == ReadFile(session::ScrollbackPath(daemon.data_dir(), id)))
      << "the stream differs from the scrollback";
}

// Readers of a chat that stop reading, on either version of HTTP: each on a bare HTTP/1.1 socket of its own, and as
// many streams of one HTTP/2 connection, which reads their heads and then no more; or, `wide`, only on HTTP/2, on
// connections of ten streams each whose windows let the daemon send all it likes, so that what it sends waits for them
// in its own memory rather than for flow control.
class StalledChatReaders {
 public:
  explicit StalledChatReaders(bool wide = false) : wide_(wide) {}

  // False when they have not all begun their answers in time. `sample` is called as they come.
  bool Begin(const std::string& address, const std::string& id, const std::function<void()>& sample) {
    api::AttachChatRequest request;
    request.set_session_id(id);
    for (int i = 0; i < (wide_ ? 0 : kStalledChatReaders); ++i) {
      http1_.push_back(std::make_unique<BareStream>(address, kAttachChat, request));
      sample();
    }
    const int per_connection = wide_ ? kWideStreamsPerConnection : kStalledChatReaders;
    for (int i = 0; i < kStalledChatReaders; i += per_connection) {
      auto& client = http2_.emplace_back(std::make_unique<http::Http2TestClient>(DialTcp(Patiently(), address)));
      if (wide_) client->WidenWindows();
      std::vector<int32_t> streams;
      for (int j = i; j < std::min(kStalledChatReaders, i + per_connection); ++j) {
        streams.push_back(client->Post(std::string(kAttachChat), "application/connect+proto",
                                       rpc::Envelope{0, request.SerializeAsString()}.Encode()));
      }
      client->Exchange(Timeout(kPatience * 6), [&] {
        sample();
        return std::ranges::all_of(streams, [&](int32_t stream) { return client->stream(stream).status != 0; });
      });
    }
    return PollUntil(Timeout(kPatience * 6), 5ms, [&] {
      sample();
      return std::ranges::all_of(http1_, &BareStream::Begun);
    });
  }

  void Leave() {
    http1_.clear();
    http2_.clear();
  }

 private:
  static constexpr int kWideStreamsPerConnection = 10;

  const bool wide_;
  std::vector<std::unique_ptr<BareStream>> http1_;
  std::vector<std::unique_ptr<http::Http2TestClient>> http2_;
};

// Readers that read a chat of kBigChatEvents large events, meanwhile, get all of it, attaching again from where they
// got to when they are dropped. `sample` is called at each event.
void readEveryLargeChatEvent(const TestDaemon& daemon, const std::string& id, const std::function<void()>& sample) {
  std::vector<std::jthread> readers;
  for (int i = 0; i < kLiveChatReaders; ++i) {
    readers.emplace_back([&] {
      TestChat reader(daemon, id);
      size_t text = 0;
      for (int attempt = 0; text < kBigChatEvents * kBigChatEventBytes && attempt < kLiveChatAttempts; ++attempt) {
        const auto error = Try([&] {
          reader.ReadUntil([&](const api::ChatEvent& event) {
            sample();
            return (text += event.text().text().size()) >= kBigChatEvents * kBigChatEventBytes;
          });
        });
        if (error) {
          EXPECT_EQ(error->code(), Code::kResourceExhausted) << error->message();
        }
      }
      EXPECT_GE(text, kBigChatEvents * kBigChatEventBytes);
    });
  }
}

// Stalls `stalled` on the chat, then reads all of it beside them. `sample` is called as the stalled ones begin, at each
// event that the readers get, from their threads at once, and once at the end. False when the stalled ones did not
// all begin in time.
bool readBesideStalledReaders(StalledChatReaders& stalled, const TestDaemon& daemon, const std::string& address,
                              const std::string& id, const std::function<void()>& sample) {
  std::mutex sampling;
  const auto locked = [&] {
    const std::lock_guard lock(sampling);
    sample();
  };
  if (!stalled.Begin(address, id, locked)) return false;
  readEveryLargeChatEvent(daemon, id, locked);
  locked();
  return true;
}

// Chat readers that stop reading a log of large events, on either version of HTTP, hold little, in the daemon and in
// the chat's supervisor, while readers that read get every event; and once the work is done and the readers are gone,
// the supervisor comes back near the size that it had before the large messages.
TEST_F(Limits, StalledChatReadersHoldLittleAndTheSupervisorGivesItBack) {
  const StandinAgent agent(daemon_.home().path());
  TestChat chat = TestChat::Create(daemon_);
  ASSERT_EQ(chat.Talk("hello"), "echo: hello");
  const pid_t supervisor = chat.SupervisorPid();
  const size_t idle = residentBytes(supervisor);
  for (int i = 0; i < kBigChatEvents; ++i)
    ASSERT_EQ(chat.Talk(fmt::format("!big {}", kBigChatEventBytes)).size(), kBigChatEventBytes);
  EXPECT_TRUE(Eventually([&] { return residentBytes(supervisor) < idle + kLeftBehindBytes; }))
      << "after the answers: " << residentBytes(supervisor) / MiB << " MiB resident, " << idle / MiB << " MiB idle";
  const size_t daemon_before = residentBytes(daemon_.pid()), supervisor_before = residentBytes(supervisor);
  resetPeak(daemon_.pid());

  size_t daemon_most = 0, supervisor_most = 0;
  const auto sample = [&] {
    // The daemon's most since the reset: what its readers held between samples, as they read, counts too.
    daemon_most = std::max(daemon_most, peakResidentBytes(daemon_.pid()));
    supervisor_most = std::max(supervisor_most, residentBytes(supervisor));
  };
  StalledChatReaders stalled;
  ASSERT_TRUE(readBesideStalledReaders(stalled, daemon_, address(), chat.id(), sample));
  fmt::print(
      "{} stalled chat readers on each version of HTTP, of {} events of {} MB: the daemon resident {} MiB at most, {} "
      "before; its "
      "supervisor {} MiB at most, {} before, {} idle\n",
      kStalledChatReaders, kBigChatEvents, kBigChatEventBytes / 1'000'000, daemon_most / MiB, daemon_before / MiB,
      supervisor_most / MiB, supervisor_before / MiB, idle / MiB);
  EXPECT_LT(daemon_most - daemon_before, kStalledChatReadersMayAddBytes);
  // A reader counts the line that it reads as it comes, so that the daemon holds no more than its readers may hold.
  EXPECT_LT(daemon_most - daemon_before, kBacklogBudgetBytes + kBeyondTheBudgetBytes);
  EXPECT_LT(supervisor_most - supervisor_before, kStalledChatSupervisorMayAddBytes);

  stalled.Leave();
  size_t daemon_after = 0, supervisor_after = 0;
  EXPECT_TRUE(Eventually([&] {
    return (daemon_after = residentBytes(daemon_.pid())) < daemon_before + kLeftBehindBytes &&
           (supervisor_after = residentBytes(supervisor)) < idle + kLeftBehindBytes;
  })) << "the daemon "
      << daemon_after / MiB << " MiB resident, " << daemon_before / MiB << " before; the supervisor "
      << supervisor_after / MiB << " MiB resident, " << idle / MiB << " idle";
  EXPECT_EQ(chat.Talk("still here"), "echo: still here");
}

// An ended chat's log is replayed by the daemon from its file: readers that stop reading it hold there no more than the
// budget counts, however long its lines, while readers that read get every event; and once they are gone, the daemon
// gives back what they held.
TEST_F(Limits, StalledReadersOfAnEndedChatHoldWhatTheBudgetCounts) {
  const StandinAgent agent(daemon_.home().path());
  TestChat chat = TestChat::Create(daemon_);
  // Whole, so that each is one line of the log.
  for (int i = 0; i < kBigChatEvents; ++i)
    ASSERT_EQ(chat.Talk(fmt::format("!whole {}", kBigChatEventBytes)).size(), kBigChatEventBytes);
  daemon_.Kill(chat.id());
  ASSERT_TRUE(Eventually([&] { return daemon_.Window(chat.id()).state() == api::SESSION_STATE_EXITED; }));
  // On HTTP/2 behind flow control, and alone with windows that let the daemon send all it has.
  for (const bool wide : {false, true}) {
    const size_t before = residentBytes(daemon_.pid());
    resetPeak(daemon_.pid());
    size_t most = 0;
    const auto sample = [&] { most = std::max(most, peakResidentBytes(daemon_.pid())); };
    StalledChatReaders stalled(wide);
    ASSERT_TRUE(readBesideStalledReaders(stalled, daemon_, address(), chat.id(), sample));
    fmt::print(
        "{} stalled readers {} of an ended chat of {} events of {} MB: the daemon resident {} MiB at most, {} before\n",
        kStalledChatReaders, wide ? "on HTTP/2, windows wide open," : "on each version of HTTP", kBigChatEvents,
        kBigChatEventBytes / 1'000'000, most / MiB, before / MiB);
    EXPECT_LT(grown(most, before), wide ? kWideStalledReadersMayAddBytes : kBacklogBudgetBytes + kBeyondTheBudgetBytes)
        << wide;

    stalled.Leave();
    size_t after = 0;
    EXPECT_TRUE(Eventually([&] { return (after = residentBytes(daemon_.pid())) < before + kLeftBehindBytes; }))
        << after / MiB << " MiB resident, " << before / MiB << " before";
  }
}

// A reader stalled on a large event holds the event and its encoding until the event is taken, having let go of the
// line of the log that it came in: the budget counts all of it, so it keeps as many such readers as it has room for,
// and no more.
TEST_F(Limits, StalledReadersOfALargeChatEventCountAllThatTheyHold) {
  const StandinAgent agent(daemon_.home().path());
  TestChat chat = TestChat::Create(daemon_);
  // Whole, so that it is one line of the log: the parts of a streamed answer are joined into one only when the next
  // comes soon enough, which a slow build's do not.
  ASSERT_EQ(chat.Talk(fmt::format("!whole {}", kBigChatEventBytes)).size(), kBigChatEventBytes);
  // The event and its encoding: some two times the event.
  constexpr size_t kRoomFor = kBacklogBudgetBytes / (2 * kBigChatEventBytes);
  static_assert(kRoomFor >= 1 && kBacklogBudgetBytes / kBigChatEventBytes > kRoomFor);

  const size_t before = residentBytes(daemon_.pid());
  resetPeak(daemon_.pid());
  api::AttachChatRequest request;
  request.set_session_id(chat.id());
  std::vector<std::unique_ptr<BareStream>> stalled;
  for (size_t i = 0; i < 3 * kRoomFor; ++i) {
    // Each is sending the large event once more of it has come than its socket's buffer takes: it then holds what it
    // holds, and the budget has made room for it.
    stalled.push_back(std::make_unique<BareStream>(address(), kAttachChat, request));
    ASSERT_TRUE(PollUntil(Timeout(kPatience * 6), 5ms, [&] { return stalled.back()->Waiting() >= 32 * KiB; }));
  }
  size_t kept = 0;
  for (const auto& reader : stalled) {
    // One that was dropped ends its stream, or breaks it off within the event.
    Try([&] {
      while (const auto envelope = reader->Next()) {
        if (envelope->flags != 0) return;
        api::ChatEvent event;
        rpc::FromBinary(envelope->payload, event);
        if (event.text().text().size() == kBigChatEventBytes) return void(++kept);
      }
    });
  }
  const size_t most = peakResidentBytes(daemon_.pid());
  fmt::print("{} stalled readers of an event of {} MB: {} kept it, the daemon resident {} MiB at most, {} before\n",
             stalled.size(), kBigChatEventBytes / 1'000'000, kept, most / MiB, before / MiB);
  EXPECT_LE(kept, kRoomFor)
      << "stalled readers that kept the large event: the budget took them for less than they hold";
  // Those that it kept held no line beside the event, and what they held was counted.
  EXPECT_GT(kept, kBacklogBudgetBytes / (3 * kBigChatEventBytes)) << "stalled readers that kept the large event";
  EXPECT_LT(most - before, kBacklogBudgetBytes + kBeyondTheBudgetBytes);
  EXPECT_EQ(chat.Talk("still here"), "echo: still here");
}

TEST_F(Limits, ASmallUnaryAnswerIsCompressedWhenTheCallerAsks) {
  auto answer = http::Client().Do(Patiently(), {"POST",
                                                daemon_.url() + std::string(kHandshake),
                                                {{"Content-Type", "application/json"}, {"Accept-Encoding", "gzip"}},
                                                R"({"clientProtocol": 1})"});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.Get("Content-Encoding"), "gzip");
  const std::string body = http::Gunzip(ReadAll(Patiently(), answer), MiB);
  EXPECT_LT(body.size(), KiB);
  EXPECT_EQ(rpc::Proto<api::HandshakeResponse>(body).server_protocol(), api::PROTOCOL_VERSION_V0);
}

}  // namespace
}  // namespace orvane
