// What one message, and all the messages in flight together, may cost the daemon: through its own port, on HTTP/1.1
// and HTTP/2, in each protocol.
#include <sys/socket.h>

#include "base/crypto.h"
#include "base/files.h"
#include "http/client.h"
#include "http/gzip.h"
#include "http/http1.h"
#include "http/testing/http2_client.h"
#include "rpc/envelope.h"
#include "test_daemon.h"

namespace orvane {
namespace {

constexpr std::string_view kHandshake = "/korvel.v0.EventService/Handshake";
constexpr std::string_view kAttach = "/korvel.v0.SessionService/AttachSession";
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
// One byte more than a message may hold.
constexpr size_t kOverCapBytes = 96 * MiB + 1;

// The most that the daemon has had resident at once.
size_t peakResidentBytes(pid_t pid) {
  const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  for (const std::string_view line : Split(status, "\n")) {
    if (line.starts_with("VmHWM:")) return ParseInt<size_t>(Trim(line.substr(6, line.size() - 9))).value() * KiB;
  }
  throw Error("no VmHWM");
}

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

std::string post(const TestDaemon& daemon, std::string_view path, http::Headers headers, std::string_view body) {
  auto answer = http::Client().Do(Patiently(), {"POST", daemon.url() + std::string(path), std::move(headers), body});
  return fmt::format("{} {}", answer.status, ReadAll(Patiently(), answer));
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
  EXPECT_LT(peak - before, kBombsMayAddBytes);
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
// what the others hold, one gives up and the others go through.
TEST_F(Limits, CompressedPastesThatOutgrowTheBudgetTogetherDoNotAllFail) {
  const std::string window = daemon_.CreateWindow({"sleep", "600"});
  const std::string paste = fmt::format(R"({{"sessionId": "{}", "files": [{{"name": "a", "data": "{}"}}]}})", window,
                                        Base64(std::string(45 * MiB, 'p')));
  const RunResult packed = RunCommand(Patiently(), {.argv = {"gzip", "-c"}, .env = daemon_.env()}, {.input = paste});
  ASSERT_TRUE(packed.ok()) << packed.err;
  const http::Headers headers{{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  std::vector<std::string> answers(3);
  {
    std::vector<std::jthread> clients;
    for (std::string& answer : answers) {
      clients.emplace_back(
          [&] { answer = post(daemon_, "/korvel.v0.SessionService/StageFiles", headers, packed.out); });
    }
  }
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

TEST_F(Limits, TheLargestPastesStillGoThrough) {
  const std::string window = daemon_.CreateWindow({"sleep", "600"});
  const std::string file(32 * MiB, 'p');
  const std::string data = Base64(file);
  const std::string paste = fmt::format(R"({{"sessionId": "{}", "files": [{{"name": "a", "data": "{}"}},
      {{"name": "b", "data": "{}"}}]}})",
                                        window, data, data);
  ASSERT_GT(paste.size(), 85 * MiB);

  std::vector<std::string> answers(2);
  {
    std::vector<std::jthread> clients;
    for (std::string& answer : answers) {
      clients.emplace_back([&] {
        answer = post(daemon_, "/korvel.v0.SessionService/StageFiles", {{"Content-Type", "application/json"}}, paste);
      });
    }
  }
  for (const std::string& answer : answers) {
    ASSERT_THAT(answer, StartsWith("200 "));
    const auto staged = rpc::Proto<api::StageFilesResponse>(answer.substr(4));
    EXPECT_THAT(staged.skipped(), IsEmpty());
    ASSERT_THAT(staged.paths(), SizeIs(2));
    for (const std::string& path : staged.paths()) EXPECT_EQ(ReadFile(path), file);
  }
  fmt::print("two pastes of 64 MiB as JSON: resident {} MiB at most\n", peakResidentBytes(daemon_.pid()) / MiB);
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
  const auto answer = http::Http2Post(Patiently(), address(), path, {{"content-type", "application/grpc+json"}},
                                      rpc::Envelope{0, json}.Encode());
  ASSERT_EQ(answer.status, 200);
  ASSERT_GT(answer.body.size(), 5u);
  EXPECT_EQ(staged(answer.body.substr(5), true), wanted);
}

// A client that attaches and stops reading is dropped well before the window's flood could fill memory, however large
// the pieces that a flood comes in.
TEST_F(Limits, AnAttachThatStopsReadingHoldsLittleOfAFlood) {
  const std::string id = daemon_.CreateWindow(
      {"sh", "-c",
       fmt::format("stty raw -echo; echo ready; read start; yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c {}; "
                   "touch flooded; read end",
                   kStalledFloodBytes)});
  api::AttachSessionRequest request;
  request.set_session_id(id);
  const std::string body = rpc::Envelope{0, request.SerializeAsString()}.Encode();
  Socket socket = DialTcp(Patiently(), address());
  const int buffer_bytes = 64 * KiB;
  ASSERT_EQ(::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes), 0);
  http::Connection connection(std::move(socket));
  connection.Write(Patiently(),
                   fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/connect+proto\r\n"
                               "Content-Length: {}\r\n\r\n{}",
                               kAttach, address(), body.size(), body));
  http::MessageReader answer(connection, http::MessageReader::Kind::kResponse);
  ASSERT_EQ(answer.ReadHead(Patiently()).status, 200);
  size_t received = 0;
  std::optional<rpc::Envelope> envelope;
  // Each chunk in turn, until the stream's end.
  const auto next = [&] {
    if (!(envelope = rpc::Envelope::Read(Patiently(), answer)) || envelope->flags != 0) return false;
    api::OutputChunk chunk;
    rpc::FromBinary(envelope->payload, chunk);
    EXPECT_EQ(chunk.offset(), received);
    received += chunk.data().size();
    return true;
  };
  ASSERT_TRUE(next());  // "ready": the stream follows the window now

  const size_t before = peakResidentBytes(daemon_.pid());
  daemon_.Type(id, "\n");
  // A thread sanitiser's build takes some 20 s for its flood on a quiet machine.
  ASSERT_TRUE(PollUntil(Timeout(kPatience * 6), 5ms, [&] { return Exists(daemon_.home() / "flooded"); }));
  const size_t peak = peakResidentBytes(daemon_.pid());
  fmt::print("a flood of {} MB beside a stalled attach: resident {} MiB at most, {} MiB before\n",
             kStalledFloodBytes / 1'000'000, peak / MiB, before / MiB);
  EXPECT_LT(peak - before, kStalledFloodMayAddBytes);

  while (next()) continue;
  ASSERT_TRUE(envelope) << "the stream was cut off";
  EXPECT_EQ(envelope->flags, rpc::Envelope::kEndOfStream);
  EXPECT_THAT(envelope->payload, HasSubstr("resource_exhausted"));
  EXPECT_LT(received, kStalledFloodBytes);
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
